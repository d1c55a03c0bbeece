/*
 * Checks the line parser that decides which commands the capture side accepts, and the filter text
 * it builds for a capture. Each line is passed with an explicit length and the reference host's
 * address. The parser either fills a CaptureCommand and returns null, or returns a refusal text.
 * Only the exact shown forms are accepted; extra blanks, other networks, odd address notations,
 * interface names and filter text are refused. The filter test fixes the exact expression for both
 * directions.
 */
#include "capture/Commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Turns dotted text into the address as in_addr holds it, in network byte order, which is the form
// parseCaptureCommand and captureFilter take here.
std::uint32_t address(const char *text)
{
    in_addr parsed = {};
    inet_pton(AF_INET, text, &parsed);
    return parsed.s_addr;
}

TEST(CaptureCommands, OnlyTheCampusAddressAndTheReferenceHostAreTaken)
{
    // In the accepted rows, direction 0 is down and 1 is up. address is read only for accepted
    // Open and Echo rows.
    struct Case
    {
        std::string line;
        bool taken;
        CaptureCommand::Kind kind;
        int direction;
        const char *address;
    };
    // At most one trailing newline is allowed; a second newline or a trailing blank is refused.
    // The row with an embedded NUL is 24 bytes long, and because the length is passed separately,
    // the parser sees the bytes after "stop" and refuses.
    const Case cases[] = {
        {"open down 10.0.1.23", true, CaptureCommand::Open, 0, "10.0.1.23"},
        {"open up 10.0.255.1\n", true, CaptureCommand::Open, 1, "10.0.255.1"},
        {"stop", true, CaptureCommand::Stop, 0, "0.0.0.0"},
        {"flows\n", true, CaptureCommand::Flows, 0, "0.0.0.0"},
        {"echo 198.18.0.1", true, CaptureCommand::Echo, 0, "198.18.0.1"},
        // Another network, loopback, any address, forms inet_aton would take.
        {"open down 10.1.2.3", false, {}, 0, nullptr},
        {"open down 192.168.1.5", false, {}, 0, nullptr},
        {"open down 127.0.0.1", false, {}, 0, nullptr},
        {"open down 0.0.0.0", false, {}, 0, nullptr},
        {"open down 010.0.1.23", false, {}, 0, nullptr},
        {"open down 10.0.291", false, {}, 0, nullptr},
        {"open down 0x0a.0.1.23", false, {}, 0, nullptr},
        {"open down 10.0.1.23 ", false, {}, 0, nullptr},
        {"open down  10.0.1.23", false, {}, 0, nullptr},
        {"open sideways 10.0.1.23", false, {}, 0, nullptr},
        // Interfaces and filters are never taken.
        {"open down eth0", false, {}, 0, nullptr},
        {"open down any", false, {}, 0, nullptr},
        {"open down lo", false, {}, 0, nullptr},
        {"open eth0 ip", false, {}, 0, nullptr},
        {"filter tcp port 22", false, {}, 0, nullptr},
        {"open down 10.0.1.23 or port 22", false, {}, 0, nullptr},
        {std::string("stop\0open down 10.0.1.23", 24), false, {}, 0, nullptr},
        {"stop\n\n", false, {}, 0, nullptr},
        // The echo goes to the reference host alone.
        {"echo 203.0.113.5", false, {}, 0, nullptr},
        {"echo 10.0.0.1", false, {}, 0, nullptr},
        {"echo campus", false, {}, 0, nullptr},
        {"", false, {}, 0, nullptr},
        {std::string(200, 'a'), false, {}, 0, nullptr},
    };
    for (const Case &c : cases) {
        CaptureCommand command;
        // The third argument is the reference host. An echo is accepted only for that exact
        // address.
        const char *refusal = parseCaptureCommand(c.line.data(), c.line.size(), "198.18.0.1", &command);
        // ASSERT stops at the first row whose acceptance differs, because the command fields
        // checked below mean nothing then.
        ASSERT_EQ(refusal == nullptr, c.taken) << c.line;
        if (!c.taken) {
            // Every refusal must begin with "refused: "; rfind at position 0 checks that prefix.
            EXPECT_EQ(std::string(refusal).rfind("refused: ", 0), 0u) << "a clear line: " << refusal;
            continue;
        }
        EXPECT_EQ(command.kind, c.kind) << c.line;
        EXPECT_EQ(command.direction, c.direction) << c.line;
        // Stop and Flows carry no address, so zero is expected. The conditional also keeps
        // address() from being called with the null pointer those rows hold.
        EXPECT_EQ(command.address,
                  c.kind == CaptureCommand::Open || c.kind == CaptureCommand::Echo ? address(c.address) : 0u)
            << c.line;
    }
}

TEST(CaptureFilter, OutsideTrafficOfThisComputerOnly)
{
    // Direction 0 takes traffic to this computer and leaves out senders in the given prefix and in
    // 10.0. Direction 1 mirrors that with source and destination swapped.
    EXPECT_EQ(captureFilter(0, address("10.0.1.23"), "198.18"),
              "ip dst host 10.0.1.23 and not src net ( 198.18 or 10.0 )");
    EXPECT_EQ(captureFilter(1, address("10.0.1.23"), "198.18"),
              "ip src host 10.0.1.23 and not dst net ( 198.18 or 10.0 )");
}

} // namespace
