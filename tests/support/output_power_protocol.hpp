// The two interfaces of wlroots' output power protocol
// (wlr-output-power-management-unstable-v1), in wl_interface form, as a
// scanner would make them from its XML, which Debian does not ship. Shared
// by the client that holds an output's power object and by the stand-in
// compositor; include it after wayland-client.h or wayland-server.h, which
// declare wl_output_interface.
//   zwlr_output_power_manager_v1
//     request 0 get_output_power(new_id zwlr_output_power_v1, object wl_output)
//     request 1 destroy()
//   zwlr_output_power_v1
//     request 0 set_mode(uint mode)
//     request 1 destroy()
//     event 0 mode(uint mode): 0 off, 1 on; sent at once, and on each change
//     event 1 failed(): the object is refused, or its output went away
#pragma once

#include <stddef.h>
#include <wayland-util.h>

extern const struct wl_interface zwlr_output_power_v1_interface;

static const struct wl_interface *output_power_get_types[] = {&zwlr_output_power_v1_interface, &wl_output_interface};
static const struct wl_interface *output_power_no_types[] = {NULL};
static const struct wl_message output_power_manager_requests[] = {
	{"get_output_power", "no", output_power_get_types}, {"destroy", "", output_power_no_types}};
static const struct wl_interface zwlr_output_power_manager_v1_interface = {
	"zwlr_output_power_manager_v1", 1, 2, output_power_manager_requests, 0, NULL};

static const struct wl_message output_power_requests[] = {
	{"set_mode", "u", output_power_no_types}, {"destroy", "", output_power_no_types}};
static const struct wl_message output_power_events[] = {
	{"mode", "u", output_power_no_types}, {"failed", "", output_power_no_types}};
const struct wl_interface zwlr_output_power_v1_interface = {
	"zwlr_output_power_v1", 1, 2, output_power_requests, 2, output_power_events};

enum { output_power_mode_off = 0, output_power_mode_on = 1 };
