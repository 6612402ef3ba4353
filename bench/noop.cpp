// The stand-in interpreter: a static program that does nothing, so that what is timed around it
// is start-up alone.
int main()
{
    return 0;
}
