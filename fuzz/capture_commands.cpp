// The capture helper's command reader: whatever its parent (or anyone who runs it) sends, a command is
// taken only in its one written form, an open only for a 10.0.x.x address and an echo only to the
// reference host; everything else is refused with a line that says so.
#include "capture/Commands.h"
#include "fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CaptureCommand command;
    const char *reference = "198.18.0.1";
    const char *refusal =
        parseCaptureCommand(reinterpret_cast<const char *>(data), size, reference, &command);
    if (refusal) {
        Fuzz::check(std::string(refusal).rfind("refused: ", 0) == 0, "a refusal without its clear line");
        return 0;
    }
    std::string line(reinterpret_cast<const char *>(data), size);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    char text[INET_ADDRSTRLEN] = {};
    in_addr in = {};
    in.s_addr = command.address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    std::string written;
    switch (command.kind) {
    case CaptureCommand::Open:
        Fuzz::check((command.address & 0xffff) == (10u | 0u << 8), "an open outside 10.0.x.x");
        written = std::string(command.direction == 0 ? "open down " : "open up ") + text;
        break;
    case CaptureCommand::Flows:
        written = "flows";
        break;
    case CaptureCommand::Stop:
        written = "stop";
        break;
    case CaptureCommand::Echo:
        Fuzz::check(std::string(text) == reference, "an echo to another host");
        written = std::string("echo ") + text;
        break;
    }
    Fuzz::check(line == written, "a command taken in another form than its own");
    return 0;
}
