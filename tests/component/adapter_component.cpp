// The campus adapter is found without the capture library, in the order the capture helper's library
// lists devices and addresses, so that the program and its helper name the same one. Runs in a network
// namespace of its own (tests/netns-run.sh), whose links it changes as it likes.
#include "traffic/Upcapthread.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// The first 10.0.x.x address in the capture library's list, with its device.
std::pair<std::string, std::string> libraryChoice()
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) == -1)
        return {};
    std::pair<std::string, std::string> found;
    for (pcap_if_t *d = devices; d && found.first.empty(); d = d->next) {
        for (pcap_addr_t *a = d->addresses; a && found.first.empty(); a = a->next) {
            if (!a->addr || a->addr->sa_family != AF_INET)
                continue;
            const in_addr address = reinterpret_cast<const sockaddr_in *>(a->addr)->sin_addr;
            const auto *octets = reinterpret_cast<const unsigned char *>(&address.s_addr);
            char text[INET_ADDRSTRLEN] = {};
            if (octets[0] == 10 && octets[1] == 0)
                found = {d->name, inet_ntop(AF_INET, &address, text, sizeof text)};
        }
    }
    pcap_freealldevs(devices);
    return found;
}

bool run(const std::string &commands)
{
    return std::system(commands.c_str()) == 0;
}

// A veth zoN (its peer zpN) with the given address; "up" and "peer up" say which ends are up.
std::string link(const std::string &name, const std::string &address, bool up = true, bool peerUp = true)
{
    const std::string peer = "zp" + name.substr(2);
    return "ip link add " + name + " type veth peer name " + peer + " && ip addr add " + address + " dev " +
           name + (up ? " && ip link set " + name + " up" : "") +
           (peerUp ? " && ip link set " + peer + " up" : "") + " && ";
}

TEST(CampusAdapter, ChosenInTheCaptureLibrarysOrder)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs a network namespace of its own (tests/netns-run.sh)";
    // The namespace's own campus address would take part in every case.
    ASSERT_TRUE(run("ip addr flush dev zc0"));
    struct Case
    {
        const char *what;
        std::string links;
        const char *device;
        const char *address;
    };
    const Case cases[] = {
        {"equals in the kernel's order, whatever their names end in",
         link("zo7", "10.0.7.1/16") + link("zo2", "10.0.2.1/16") + link("zoa", "10.0.3.1/16"), "zo7",
         "10.0.7.1"},
        {"up before down", link("zo1", "10.0.7.1/16", false) + link("zo5", "10.0.2.1/16"), "zo5", "10.0.2.1"},
        {"plugged in before unplugged", link("zo1", "10.0.7.1/16", true, false) + link("zo5", "10.0.2.1/16"),
         "zo5", "10.0.2.1"},
        {"loopback last", "ip addr add 10.0.3.3/32 dev lo && " + link("zo1", "10.0.7.1/16"), "zo1",
         "10.0.7.1"},
        {"loopback before down", "ip addr add 10.0.3.3/32 dev lo && " + link("zo1", "10.0.7.1/16", false),
         "lo", "10.0.3.3"},
        {"a label stands for its device",
         "ip link add zo3 type veth peer name zp3 && ip addr add 10.0.7.1/16 dev zo3 label zo3:1 && "
         "ip link set zo3 up && ip link set zp3 up && " +
             link("zo4", "10.0.2.1/16"),
         "zo3", "10.0.7.1"},
        {"the first campus address of a device",
         link("zo1", "192.168.5.1/24") +
             "ip addr add 10.0.7.9/16 dev zo1 && ip addr add 10.0.8.1/24 dev zo1 && ",
         "zo1", "10.0.7.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A veth reports its carrier a moment after both ends are up.
        ASSERT_TRUE(run(c.links + "sleep 1"));
        QByteArray device;
        QByteArray address;
        EXPECT_TRUE(FindCampusAdapter(&device, &address, nullptr));
        EXPECT_EQ(libraryChoice(), std::make_pair(std::string(c.device), std::string(c.address)))
            << "the capture library chose otherwise";
        EXPECT_EQ(device.toStdString(), c.device);
        EXPECT_EQ(address.toStdString(), c.address);
        EXPECT_TRUE(CampusAdapterHolds(c.device, c.address));
        EXPECT_FALSE(CampusAdapterHolds(c.device, "10.0.99.99"));
        ASSERT_TRUE(run("for l in zo1 zo2 zo3 zo4 zo5 zo7 zoa; do ip link del $l 2>/dev/null; done; "
                        "ip addr del 10.0.3.3/32 dev lo 2>/dev/null; true"));
    }
    QByteArray device;
    EXPECT_FALSE(FindCampusAdapter(&device, nullptr, nullptr)) << device.toStdString();
}

} // namespace
