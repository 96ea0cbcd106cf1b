// Temporary stand-in for the bench; replaced by the real one.
#include "platform/bench.h"

namespace platform {
void ScriptedLine::FeedAt(uint64_t, const std::vector<uint8_t>&) {}
void ScriptedLine::Feed(const std::vector<uint8_t>&) {}
void ScriptedLine::FeedText(const std::string&) {}
size_t ScriptedLine::Pending() const { return 0; }
void ScriptedLine::Open() { opened = true; }
int ScriptedLine::Receive() { return -1; }
bool ScriptedLine::HasInput() { return false; }
void ScriptedLine::Transmit(uint8_t b) { sent.push_back(b); }
void ScriptedLine::SetModemControl(bool d, bool r) { dtr = d; rts = r; }
uint64_t ScriptedLine::NextArrivalUs() const { return UINT64_MAX; }
Bench::Bench() {}
Bench::~Bench() {}
int Bench::Run(const std::function<void()>& body) { body(); return -1; }
static ScriptedLine lines[4];
ScriptedLine& Bench::Com(int n) { return lines[n - 1]; }
uint64_t Bench::NowMs() const { return 0; }
uint64_t Bench::NowUs() const { return 0; }
void Bench::AdvanceMs(uint64_t) {}
void Bench::PressKey(char) {}
void Bench::PressKeyAt(uint64_t, char) {}
uint8_t Bench::CharAt(int, int) const { return 0; }
uint8_t Bench::AttrAt(int, int) const { return 0; }
std::string Bench::Row(int) const { return std::string(80, ' '); }
std::string Bench::Text(int, int, int length) const { return std::string(length, ' '); }
void Bench::SetParams(const std::vector<std::string>& v) { params = v; }
}  // namespace platform
