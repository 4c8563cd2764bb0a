// The app's entry point, called by the runner once it has loaded data/app.so.
extern "C" __attribute__((visibility("default"))) int vesk_app_main(void *)
{
    return 0;
}
