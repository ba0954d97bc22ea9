// An empty shared library, built as libsystemd.so.0 for the test where
// lullprobe finds a libsystemd without sd-bus in it.
int no_sd_bus_in_here;
