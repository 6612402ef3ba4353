/*
 * Repairs descriptors and ignores SIGPIPE before the driver opens or writes anything.
 */
#include "launcher/driver.h"
#include "launcher/startup.h"

int main(int argc, char** argv)
{
    movra::prepare_process();
    return movra::run_launcher(argc, argv);
}
