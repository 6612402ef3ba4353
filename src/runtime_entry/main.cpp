#include "runtime_entry/entry.h"

// Nothing is prepared: descriptors, signal dispositions and the mask reach the interpreter exactly
// as this program received them.
int main(int argc, char** argv)
{
    return movra::run_entry(argc, argv);
}
