#include "app/gui/Entry.h"

int main(int argc, char **argv)
{
    return runProgram(argc, argv);
}
