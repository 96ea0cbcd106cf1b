// A program for the terminal test: wired like kestrel (raw keyboard, signals, screen),
// it writes its process id to the file named by its first parameter, says it is ready and
// waits for a key. A key ends it with that key's code as the exit code; SIGTERM ends it
// through the run-time error path. Either way the terminal must come back as it was.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/host/host.h"
#include "platform/program.h"

void KestrelMain() {
    CheckBreak = false;  // Ctrl-C is a key here, as in kestrel
    const std::string pidFile = ParamStr(1);
    if (!pidFile.empty()) {
        if (FILE* f = std::fopen(pidFile.c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    WriteLn("probe ready");
    const char key = ReadKey();
    Halt(static_cast<unsigned char>(key));
}

int main(int argc, char** argv) { return platform::host::RunHosted(argc, argv); }
