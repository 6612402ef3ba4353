#include "init/init.h"

// Nothing is prepared: descriptors reach the child as this program received them, and so do the
// signal mask and dispositions (run_init gives back what it changes).
int main(int argc, char** argv)
{
    return movra::run_init(argc, argv);
}
