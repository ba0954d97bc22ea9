// What lullprobe's sources on Linux offer main: the answers they give and
// the calls that ask them. Each source returns its answer, or writes it
// where main tells it to; none calls back into main's file.
#pragma once
#include <string.h>
#include <systemd/sd-bus.h>
#include "linux_load.hpp"

// One source's answer, ordered so that the answer of the whole run is the
// highest of all: a saver that runs wins, then a source that is there but
// could not answer, then a plain no; a source that is not there says nothing.
// PENDING, a source still out, is the answer that a source starts with.
enum answer { PENDING, ABSENT, IDLE, FAILED, RUNNING };

// The bus savers asked, one answer each (linux_bus.cpp).
enum { n_savers = 7 };

// The display's sources, which may block while their server does not
// answer, and so run where the deadline ends them: the X server
// (linux_x11.cpp) in an X session; in a Wayland session the compositor
// (linux_output_power.cpp), asked in two steps on one thread, and the lock
// screens running on it (linux_lockers.cpp). ask_registry connects and
// reads the registry, which tells whether the compositor offers lock
// screens a way to lock it; it returns PENDING when the outputs' power is
// to be asked next, by ask_output_power, else the compositor's answer.
int ask_x();
int ask_registry(int *lockable);
int ask_output_power();
int ask_lockers();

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
void ask_savers(int answers[n_savers]);
int ask_manager_environment(int *done);
int call(sd_bus *bus, const char *dest, const char *path, const char *interface, const char *method,
         sd_bus_message_handler_t callback, void *userdata, const char *arg1 = NULL, const char *arg2 = NULL);
struct pollfd;
void process_buses(struct pollfd fds[2]);

// logind, on the system bus (linux_logind.cpp).
void ask_logind(int *answer);
