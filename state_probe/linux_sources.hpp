// What lullprobe's sources on Linux share: the answers they give, where
// those answers are kept, and the loading of the libraries they ask
// through, each of which is opened only by the source that needs it.
#pragma once
#include <dlfcn.h>
#include <string.h>
#include <systemd/sd-bus.h>

// One source's answer, ordered so that the answer of the whole run is the
// highest of all: a saver that runs wins, then a source that is there but
// could not answer, then a plain no; a source that is not there says nothing.
// PENDING, a source still out, is the answer that a source starts with.
enum answer { PENDING, ABSENT, IDLE, FAILED, RUNNING };

// The bus savers asked, one answer each (linux_bus.cpp).
enum { n_savers = 7 };

// Where each source's answer is kept. The display's sources are asked in
// the session that they belong to: the X server (linux_x11.cpp) in an X
// session; the compositor's output power (linux_output_power.cpp) and the
// lock screens running on it (linux_lockers.cpp) in a Wayland session.
// logind (linux_logind.cpp) is asked on the system bus, the savers
// (linux_bus.cpp) on the session bus.
enum { x_server, output_power, lockers, logind, bus_savers, n_answers = bus_savers + n_savers };
extern int answers[n_answers];

// The display's sources, which may block while their server does not
// answer, and so run where the deadline ends them. ask_output_power also
// tells whether the compositor offers lock screens a way to lock it.
int ask_x();
int ask_output_power(int *lockable);
int ask_lockers();

// Loads the library `soname` and the calls named in `names` ("a\0b\0...",
// each as the macros below give them) from it, in order, into the pointers
// that `calls` starts. 1 when all are there; 0 when the library or a call is
// missing; -1 when the library could not be opened for want of descriptors
// or memory (lullprobe_linux.cpp).
int load(const char *soname, int flags, void *calls, const char *names);

// Whether an error number says that this process ran out of descriptors or
// memory: a source that could not be asked then is one that could not
// answer, never one that is not there.
int out_of_resources(int error);

// A library's calls as a struct of pointers (FIELD) and as the names that
// load looks up (NAME), from one list: _(prefix, name) for prefix##name.
#define FIELD(prefix, name) decltype(&prefix##name) name;
#define NAME(prefix, name) #prefix #name "\0"

// The buses (linux_bus.cpp). The calls of libsystemd that the bus sources
// use, loaded by open_buses.
#define SD_BUS_CALLS(_) _(sd_bus_, open_user) _(sd_bus_, open_system) _(sd_bus_, message_new_method_call) \
	_(sd_bus_, message_set_auto_start) _(sd_bus_, message_append_basic) _(sd_bus_, call_async) \
	_(sd_bus_, message_unref) _(sd_bus_, process) _(sd_bus_, get_fd) _(sd_bus_, get_events) \
	_(sd_bus_, message_get_error) _(sd_bus_, message_read) \
	_(sd_bus_, message_enter_container) _(sd_bus_, message_read_strv)
struct sd_bus_calls {
	SD_BUS_CALLS(FIELD)
};
extern sd_bus_calls sd;
// The buses, NULL when not connected, and what the sources on each answer
// then: not there, or there and unable to answer.
extern sd_bus *session_bus, *system_bus;
extern int session_unasked, system_unasked;

int find_session_bus();
int system_bus_there();
void open_buses(int session, int system);
void ask_savers();
int ask_manager_environment(int *done);
int call(sd_bus *bus, const char *dest, const char *path, const char *interface, const char *method,
         sd_bus_message_handler_t callback, void *userdata, const char *arg1 = NULL, const char *arg2 = NULL);
struct pollfd;
void process_buses(struct pollfd fds[2]);

// logind, on the system bus (linux_logind.cpp).
void ask_logind();
