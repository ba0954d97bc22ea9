// An empty shared library, built as libsystemd.so.0 and as libxcb.so.1 for
// the cases where lullprobe finds a library without the calls it needs.
int nothing_in_here;
