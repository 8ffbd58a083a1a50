// A library in a plugin's place that lacks the plugin entry point.
#define SVP_EXPORT extern "C" __declspec(dllexport)

SVP_EXPORT int svp_not_a_plugin() {
    return 1;
}
