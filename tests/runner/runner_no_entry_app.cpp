// A library that loads but has no app entry.
extern "C" __attribute__((visibility("default"))) int vesk_something_else()
{
    return 0;
}
