// The timeline picture: lanes of gathered marks, the quiet stretches, the file's progress.
#include "explain/timeline_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "explain/explain.h"
#include "protocol/zmodem/codec.h"

namespace explain {
namespace {

// Draws a decoded trace as one SVG picture of fixed size. Draw first sorts the events into counts
// per lane and column, then appends the elements to a single string: the heading, the two lanes,
// the progress curve, the shaded quiet stretches, the axis and the key. Time is mapped to the
// plot's width by X for exact positions and by Column for the counts, both relative to the same
// span. The order of drawing matters, because later SVG elements cover earlier ones. The
// percentages in the heading come from Summarize, so they rest on the same totals as the text
// report.
constexpr int Width = 1200;
constexpr int Left = 110;  // room for the lanes' names
constexpr int Right = 20;
// 1200 - 110 - 20 leaves 1070 pixels for the time, which makes 535 columns of two pixels.
constexpr int PlotWidth = Width - Left - Right;
constexpr int ColumnPx = 2;  // marks are gathered into columns this wide
constexpr int Columns = PlotWidth / ColumnPx;
constexpr int LaneHeight = 46;
constexpr int SenderTop = 92;
// From here down each position is built on the one above, so a changed height moves everything
// below it: the receiver's lane starts at 148, the progress at 210, and the axis lies at 260.
constexpr int ReceiverTop = SenderTop + LaneHeight + 10;
constexpr int ProgressTop = ReceiverTop + LaneHeight + 16;
constexpr int ProgressHeight = 44;
constexpr int AxisY = ProgressTop + ProgressHeight + 6;
constexpr int LabelTop = AxisY + 30;
constexpr int LabelRows = 4;
constexpr int LabelRowPx = 15;
// Leaves room for all the label rows, whether used or not: 290 + 4 * 15 + 14 puts the key at 364
// and the picture's height at 404.
constexpr int LegendY = LabelTop + LabelRows * LabelRowPx + 14;
constexpr int Height = LegendY + 40;  // two rows of the key
constexpr double CharPx = 6.6;        // the width of a character of the 11-pixel labels, at most about

// The kinds of mark, in the order they stack from the bottom of a lane.
enum Mark : int {
    // The values index Styles and the counts of a column, so a new kind needs its row in Styles at
    // the same place. Marks has to stay last, as it is the number of kinds.
    Damaged,  // a packet that arrived damaged, cut short or without its start
    Again,    // a packet sent again
    Nak,
    Cancel,
    Garbage,
    Header,  // a YMODEM header
    Eot,
    Signal,  // start signals
    Flow,    // XON, XOFF
    New,     // a packet sent for the first time, whole
    Ack,
    Marks,
};

// One row serves both the lanes and the key, which keeps the colours and their explanation in
// step.
struct Style {
    const char* colour;
    const char* name;
    bool stands_out;  // kept visible however few there are in a column
};

// The rows are matched to Mark by position alone. A missing row would be filled with null pointers
// for its colour and name.
constexpr Style Styles[Marks] = {
    {"#d62728", "damaged or cut short", true},
    {"#f0a030", "sent again", true},
    {"#b2182b", "NAK, ZRPOS", true},
    {"#5a0000", "CAN", true},
    {"#c51b8a", "garbage", true},
    {"#8e6bbf", "header", false},
    {"#222222", "EOT", false},
    {"#7f7f7f", "start signal", false},
    {"#17a2b8", "XON/XOFF", false},
    {"#3b6fb6", "new packet", false},
    {"#2ca02c", "ACK, ZACK", false},
};

// Makes text fit for SVG content and attributes. It works on bytes: control characters and bytes
// outside ASCII each become one question mark, so a UTF-8 letter of two bytes gives two of them.
std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (c < 0x20 || c >= 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One decimal place is a tenth of a pixel, fine enough here, and it keeps the many coordinates
// short.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string Duration(uint64_t us) {
    char text[32];
    const double s = static_cast<double>(us) / 1e6;
    // Below ten seconds one decimal is kept: 3400000 us gives "3.4 s", while 12400000 us gives "12
    // s".
    std::snprintf(text, sizeof text, s >= 10 ? "%.0f s" : "%.1f s", s);
    return text;
}

// Holds the state of one drawing: the text so far and the counts. It keeps a reference to the
// Decoded, which must therefore outlive it.
class Picture {
public:
    // A trace of no length counts as one microsecond, so that X, Column and the progress can be
    // worked out without dividing by zero.
    explicit Picture(const Decoded& d) : d_(d), span_(std::max<uint64_t>(d.EndUs, 1)) {}
    std::string Draw();

private:
    // The middle of the trace lies at 110 + 535 = 645. A time past the end gives a position right
    // of the plot, as nothing is clamped here.
    double X(uint64_t us) const {
        return Left + static_cast<double>(PlotWidth) * static_cast<double>(us) / span_;
    }
    // The end of the trace would give 535, one past the last column, and a packet stretched by its
    // byte time may lie further still; the clamp puts both into column 534.
    int Column(uint64_t us) const {
        return std::clamp(static_cast<int>(static_cast<double>(Columns) * static_cast<double>(us) / span_), 0,
                          Columns - 1);
    }
    void Count(int lane, Mark m, uint64_t from, uint64_t to);
    void Lane(int lane, int top);
    void Quiet();
    void Progress();
    void Axis();
    void Legend();
    void Text(double x, double y, const std::string& text, const char* extra = "");

    const Decoded& d_;
    // A double, so that the divisions by it keep their fractions.
    const double span_;
    std::string svg_;
    // Index 0 is the sender's lane and 1 the receiver's. Draw sizes both before the first Count,
    // which indexes them without a check.
    std::vector<std::array<uint32_t, Marks>> counts_[2];
};

// The text is escaped, but extra goes in as it stands: it must be valid attributes with a blank in
// front.
void Picture::Text(double x, double y, const std::string& text, const char* extra) {
    svg_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"" + extra + ">" + Escaped(text) + "</text>\n";
}

void Picture::Count(int lane, Mark m, uint64_t from, uint64_t to) {
    // Both end columns are included, so a mark with equal times still counts in one column, and a
    // long packet counts once in each column it touches.
    for (int c = Column(from); c <= Column(to); ++c) ++counts_[lane][c][m];
}

// One lane: each column's marks stacked in proportion, the standing-out kinds at least a
// third of the lane; neighbouring columns that look the same drawn as one.
void Picture::Lane(int lane, int top) {
    svg_ += "<rect x=\"" + std::to_string(Left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
            std::to_string(PlotWidth) + "\" height=\"" + std::to_string(LaneHeight) +
            "\" fill=\"#f4f4f4\"/>\n";
    std::vector<std::array<int, Marks>> heights(Columns);
    for (int c = 0; c < Columns; ++c) {
        const std::array<uint32_t, Marks>& n = counts_[lane][c];
        uint32_t total = 0;
        for (uint32_t k : n) total += k;
        std::array<int, Marks>& h = heights[c];
        h.fill(0);
        // A column without marks keeps its zero heights, so the lane's grey background shows
        // through.
        if (total == 0) continue;
        // The standing-out kinds and the others are summed apart because they are scaled apart:
        // the first group takes its space, and the second shares what is left.
        double fixed = 0, rest = 0;
        std::array<double, Marks> want{};
        for (int m = 0; m < Marks; ++m) {
            if (n[m] == 0) continue;
            want[m] = LaneHeight * static_cast<double>(n[m]) / total;
            // With one NAK and nine ACKs the NAK's share of 4.6 pixels is raised to 15.3. The ACKs
            // then shrink from 41.4 to the 30.7 that remain, and the column is drawn as 15 and 31.
            if (Styles[m].stands_out) want[m] = std::max(want[m], LaneHeight / 3.0);
            (Styles[m].stands_out ? fixed : rest) += want[m];
        }
        // Several raised kinds can ask for more than the lane: four of them at a third each would
        // need 61 of 46 pixels. They are then scaled down together, and nothing is left for the
        // others.
        const double scaleFixed = fixed > LaneHeight ? LaneHeight / fixed : 1.0;
        const double left = LaneHeight - fixed * scaleFixed;
        const double scaleRest = rest > 0 ? left / rest : 0;
        int used = 0;
        for (int m = 0; m < Marks; ++m) {
            if (n[m] == 0) continue;
            h[m] = static_cast<int>(std::lround(want[m] * (Styles[m].stands_out ? scaleFixed : scaleRest)));
            // Rounding or a scale of zero must not make a kind that is present vanish, so it keeps
            // at least one pixel.
            h[m] = std::max(h[m], 1);
            used += h[m];
        }
        // Rounding: the last kind present takes what is over or missing.
        for (int m = Marks - 1; m >= 0 && used != LaneHeight; --m) {
            if (h[m] == 0) continue;
            // The last kind present is the top one of the stack, so a correction here moves no
            // other mark. It too keeps one pixel, even when more would have to be taken away.
            h[m] = std::max(1, h[m] + LaneHeight - used);
            break;
        }
    }
    for (int c = 0; c < Columns;) {
        // Equal columns are joined into one wide rectangle, which keeps the file small over long
        // even stretches.
        int end = c + 1;
        while (end < Columns && heights[end] == heights[c]) ++end;
        // In SVG y grows downwards, so the stack starts at the lower edge of the lane and each
        // height is subtracted before its rectangle is drawn.
        int y = top + LaneHeight;
        for (int m = 0; m < Marks; ++m) {
            if (heights[c][m] == 0) continue;
            y -= heights[c][m];
            svg_ += "<rect x=\"" + std::to_string(Left + c * ColumnPx) + "\" y=\"" + std::to_string(y) +
                    "\" width=\"" + std::to_string((end - c) * ColumnPx) + "\" height=\"" +
                    std::to_string(heights[c][m]) + "\" fill=\"" + Styles[m].colour + "\"/>\n";
        }
        c = end;
    }
}

// The quiet stretches: shaded over both lanes and the progress, each labelled in the
// first row under the axis where its label fits (the length alone where only that fits;
// the whole text is the shading's tooltip in any case).
void Picture::Quiet() {
    // For each label row, the x position from which it is free again.
    double rowFree[LabelRows];
    std::fill(rowFree, rowFree + LabelRows, 0.0);
    int number = 0;
    for (const Event& e : d_.Events) {
        if (e.Kind != EventKind::Quiet) continue;
        ++number;
        const double x0 = X(e.Us);
        // A short quiet stretch in a long trace still gets a line one pixel wide.
        const double w = std::max(1.0, X(e.EndUs) - x0);
        const std::string len = Duration(e.EndUs - e.Us);
        svg_ += "<rect x=\"" + Num(x0) + "\" y=\"" + std::to_string(SenderTop - 6) + "\" width=\"" + Num(w) +
                "\" height=\"" + std::to_string(ProgressTop + ProgressHeight - SenderTop + 6) +
                "\" fill=\"#7a7a7a\" fill-opacity=\"0.28\"><title>" +
                Escaped("quiet " + len + ": " + e.Text) + "</title></rect>\n";
        // The length above the lanes needs about 30 pixels. In a trace of 100 s, where a second
        // takes 10.7, a stretch of 3 s has it and one of 2 s does not.
        if (w >= 30) Text(x0 + w / 2, SenderTop - 9, len, " text-anchor=\"middle\" font-size=\"10\"");
        const std::string full = len + ": " + WaitName(e.Cause);
        // The full label is tried first and the length second; the break after drawing keeps the
        // second from being added to the first.
        for (const std::string& label : {full, len}) {
            // An estimate from the number of characters, as the real width of the font is not
            // known here. Ten characters need 66 pixels and eight more as a gap.
            const double need = static_cast<double>(label.size()) * CharPx + 8;
            int row = 0;
            while (row < LabelRows && rowFree[row] > x0) ++row;
            // Gives up this wording when all rows are taken at x0 or the label would run off the
            // picture. The limit is the picture's edge, so a label may reach into the right
            // margin.
            if (row == LabelRows || x0 + need > Width) continue;
            const double y = LabelTop + row * LabelRowPx;
            // A thin line leads from the axis to the label, so that it is clear where the stretch
            // begins even in a lower row.
            svg_ += "<line x1=\"" + Num(x0) + "\" y1=\"" + std::to_string(AxisY) + "\" x2=\"" + Num(x0) +
                    "\" y2=\"" + Num(y - 9) + "\" stroke=\"#7a7a7a\" stroke-width=\"1\"/>\n";
            Text(x0 + 2, y, label, " font-size=\"11\"");
            rowFree[row] = x0 + need;
            break;
        }
    }
}

// The share of the file's data sent for the first time, over time.
void Picture::Progress() {
    uint64_t total = 0;
    // Chooses the same events as Summarize does for NewData, so the curve's full height stands for
    // the same bytes as the report's new payload. A change to one of them needs the other.
    auto fresh = [](const Event& e) {
        return (e.Kind == EventKind::Packet || (e.Kind == EventKind::ZData && e.Result != Check::Short)) &&
               !e.Again && !e.Header;
    };
    for (const Event& e : d_.Events) {
        if (fresh(e)) total += e.Size;
    }
    svg_ += "<rect x=\"" + std::to_string(Left) + "\" y=\"" + std::to_string(ProgressTop) + "\" width=\"" +
            std::to_string(PlotWidth) + "\" height=\"" + std::to_string(ProgressHeight) +
            "\" fill=\"none\" stroke=\"#cccccc\"/>\n";
    // Without file data only the empty frame is drawn, and the division by total below is avoided.
    if (total == 0) return;
    std::vector<uint64_t> at(Columns, 0);
    for (const Event& e : d_.Events) {
        // The bytes are credited to the column where the event ends, so the curve does not rise
        // before the packet is through.
        if (fresh(e)) at[Column(e.EndUs)] += e.Size;
    }
    std::string points;
    uint64_t sum = 0;
    for (int c = 0; c < Columns; ++c) {
        sum += at[c];
        // Both loops use the same choice of events, so the sum reaches total at the last column
        // and the curve ends on the frame's upper edge.
        const double y = ProgressTop + ProgressHeight - ProgressHeight * static_cast<double>(sum) / total;
        // The point lies at the right edge of its column, where that column's bytes have been
        // added.
        points += Num(Left + (c + 1) * ColumnPx) + "," + Num(y) + " ";
    }
    // The curve starts at the lower left corner, so data in the first column shows as a rise from
    // zero.
    svg_ += "<polyline points=\"" + std::to_string(Left) + "," +
            std::to_string(ProgressTop + ProgressHeight) + " " + points +
            "\" fill=\"none\" stroke=\"#3b6fb6\" stroke-width=\"1.5\"/>\n";
}

void Picture::Axis() {
    svg_ += "<line x1=\"" + std::to_string(Left) + "\" y1=\"" + std::to_string(AxisY) + "\" x2=\"" +
            std::to_string(Left + PlotWidth) + "\" y2=\"" + std::to_string(AxisY) + "\" stroke=\"#444\"/>\n";
    // A step of 1, 2 or 5 times a power of ten seconds, for about ten ticks.
    const double seconds = span_ / 1e6;
    // The lower limit keeps the logarithm away from zero in very short traces.
    double step = std::pow(10.0, std::floor(std::log10(std::max(seconds / 10, 1e-3))));
    // For 75 s the power of ten is 1. Steps of 1, 2 and 5 would give 75, 37.5 and 15 intervals,
    // more than the 12 allowed, so the step becomes 10 and the ticks run from 0 to 70.
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        if (seconds / (step * f) <= 12) {
            step *= f;
            break;
        }
    }
    // The small allowance keeps the last tick when adding up a step such as 0.1 ends a hair above
    // the full length.
    for (double t = 0; t <= seconds + 1e-9; t += step) {
        const double x = X(static_cast<uint64_t>(t * 1e6));
        svg_ += "<line x1=\"" + Num(x) + "\" y1=\"" + std::to_string(AxisY) + "\" x2=\"" + Num(x) +
                "\" y2=\"" + std::to_string(AxisY + 5) + "\" stroke=\"#444\"/>\n";
        char label[32];
        std::snprintf(label, sizeof label, step < 1 ? "%.1f s" : "%.0f s", t);
        Text(x, AxisY + 17, label, " text-anchor=\"middle\" font-size=\"11\"");
    }
}

// The key, in as many rows as it needs.
void Picture::Legend() {
    double x = Left;
    int y = LegendY;
    // Holds x and y by reference, so each call goes on where the last one stopped. The width is
    // estimated before drawing, so that an entry moves to the next row as a whole.
    auto entry = [&](const char* colour, const char* opacity, const std::string& name) {
        const double width = 14 + static_cast<double>(name.size()) * CharPx + 14;
        if (x + width > Width - Right) {
            x = Left;
            y += 17;
        }
        svg_ += "<rect x=\"" + Num(x) + "\" y=\"" + std::to_string(y - 9) +
                "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"" + opacity + "/>\n";
        Text(x + 14, y, name, " font-size=\"11\"");
        x += width;
    };
    // The eleven kinds and the quiet entry take about 1128 pixels, more than the 1070 of the plot,
    // so the key fills two rows. Longer names may need a third, for which Height has to grow.
    for (int m = 0; m < Marks; ++m) entry(Styles[m].colour, "", Styles[m].name);
    entry("#7a7a7a", " fill-opacity=\"0.4\"", "quiet a second or more");
}

std::string Picture::Draw() {
    // Must come before the loop below: Count writes straight into these columns.
    for (auto& lane : counts_) lane.assign(Columns, std::array<uint32_t, Marks>{});
    const double byteUs = d_.BytesPerSecond > 0 ? 1e6 / d_.BytesPerSecond : 0;
    for (const Event& e : d_.Events) {
        // Whatever does not come from the sender goes into the lower lane, the events of
        // Side::Line among them.
        const int lane = e.From == Side::Sender ? 0 : 1;
        const uint64_t end = e.EndUs + static_cast<uint64_t>(byteUs);
        switch (e.Kind) {
            case EventKind::Packet: {
                const bool damaged = e.Result != Check::Good || e.NoStart;
                // Damage ranks above repetition, and repetition above the header: a packet that
                // was sent again and arrived damaged shows only as damaged. Packets go into the
                // sender's lane whatever their From says.
                Count(0, damaged ? Damaged : e.Again ? Again : e.Header ? Header : New, e.Us, end);
                break;
            }
            case EventKind::Ack:
                // Replies are drawn as a moment and not as a stretch, so each falls into a single
                // column.
                Count(lane, Ack, e.Us, e.Us);
                break;
            case EventKind::Nak:
                Count(lane, Nak, e.Us, e.Us);
                break;
            case EventKind::StartSignal:
                Count(lane, Signal, e.Us, e.Us);
                break;
            case EventKind::Xon:
            case EventKind::Xoff:
                Count(lane, Flow, e.Us, e.Us);
                break;
            case EventKind::Eot:
                Count(lane, Eot, e.Us, e.Us);
                break;
            case EventKind::Cancel:
                Count(lane, Cancel, e.Us, e.EndUs);
                break;
            case EventKind::Garbage:
                Count(lane, Garbage, e.Us, e.EndUs);
                break;
            // Short has to be tested first, since it also differs from Good and would otherwise be
            // coloured as damage. The lane follows From here, unlike for Packet.
            case EventKind::ZData: {
                // A subpacket cut off at a ZRPOS goes again: the sender's view of it is no damage.
                const Mark m = e.Result == Check::Short  ? Again
                               : e.Result != Check::Good ? Damaged
                               : e.Header                ? Header
                               : e.Again                 ? Again
                                                         : New;
                Count(lane, m, e.Us, end);
                break;
            }
            case EventKind::ZHeader: {
                // In the receiver's lane ZRPOS takes the colour of a NAK, as it asks for data
                // again from a position; the other headers there count as ACKs. A damaged header
                // shows as damage in the sender's lane and as garbage in the receiver's.
                const bool rpos = e.Byte == static_cast<uint8_t>(Zmodem::FrameType::ZRPOS);
                const Mark m = e.Result != Check::Good ? (lane == 0 ? Damaged : Garbage)
                               : lane == 0             ? Header
                               : rpos                  ? Nak
                                                       : Ack;
                Count(lane, m, e.Us, e.Us);
                break;
            }
            case EventKind::Note:
            // Quiet stretches get no mark in the lanes, as Quiet shades them over the finished
            // drawing. Notes leave no mark at all.
            case EventKind::Quiet:
                break;
        }
    }
    const Summary s = Summarize(d_);
    svg_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(Width) + "\" height=\"" + std::to_string(Height) + "\" viewBox=\"0 0 " +
           std::to_string(Width) + " " + std::to_string(Height) +
           "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n<rect width=\"100%\" height=\"100%\" "
           "fill=\"white\"/>\n";
    Text(Left, 22, d_.Title, " font-size=\"15\" font-weight=\"bold\"");
    std::string line = std::string(ProtocolName(d_)) + ", " +
                       (d_.Cancelled ? "cancelled"
                        : d_.Done    ? "the file arrived whole"
                                     : "not finished in this trace");
    line += ", " + Duration(d_.EndUs);
    if (d_.BytesPerSecond > 0) line += ", line " + std::to_string(d_.BytesPerSecond) + " bytes/s";
    // Whole percentages, each rounded alone, and zero for a trace of no length, where the division
    // would have no meaning.
    auto share = [&](Part p) {
        char text[16];
        std::snprintf(text, sizeof text, "%.0f%%", s.SpanUs > 0 ? 100.0 * s.PartUs[int(p)] / s.SpanUs : 0.0);
        return std::string(text);
    };
    line +=
        "; new payload " + share(Part::New) + ", sent again " + share(Part::Again) + " (" +
        std::to_string(s.AgainPackets) +
        (d_.Mode == Protocol::Zmodem ? (s.AgainPackets == 1 ? " subpacket), waits " : " subpackets), waits ")
                                     : (s.AgainPackets == 1 ? " packet), waits " : " packets), waits ")) +
        share(Part::Wait);
    Text(Left, 42, line, " font-size=\"12\"");
    Text(Left, 60, "Each column of a lane gathers the marks of its moment; what stands out stays visible.",
         " font-size=\"11\" fill=\"#666\"");
    Text(Left - 8, SenderTop + 20, "sender", " text-anchor=\"end\" font-size=\"12\"");
    Text(Left - 8, SenderTop + 34, "data, EOT, headers",
         " text-anchor=\"end\" font-size=\"10\" fill=\"#666\"");
    Text(Left - 8, ReceiverTop + 20, "receiver", " text-anchor=\"end\" font-size=\"12\"");
    Text(Left - 8, ReceiverTop + 34, "replies", " text-anchor=\"end\" font-size=\"10\" fill=\"#666\"");
    Text(Left - 8, ProgressTop + 20, "file data", " text-anchor=\"end\" font-size=\"12\"");
    Text(Left - 8, ProgressTop + 34, "sent, 0 to 100%",
         " text-anchor=\"end\" font-size=\"10\" fill=\"#666\"");
    Lane(0, SenderTop);
    Lane(1, ReceiverTop);
    Progress();
    // Has to follow the lanes and the progress: the shading is half transparent and must lie over
    // them to be seen.
    Quiet();
    Axis();
    Legend();
    svg_ += "</svg>\n";
    return svg_;
}

}  // namespace

// The Picture lives only for this call; Draw returns a copy of its text, so nothing refers to d
// afterwards.
std::string TimelineSvg(const Decoded& d) { return Picture(d).Draw(); }

}  // namespace explain
