#include "app/gui/Entry.h"

// GnuTLS is loaded only as a dependency of libcurl's own (RTMP, LDAP), which the program never uses;
// its initialisation at load time would still read its configuration and build its tables, about a
// megabyte resident. A library that uses it initialises it explicitly.
extern "C" int _gnutls_global_init_skip()
{
    return 1;
}

int main(int argc, char **argv)
{
    return runProgram(argc, argv);
}
