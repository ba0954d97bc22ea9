// What each stand-in does once its objects are on the bus: owns its name,
// says "ready" on stdout, so that a test knows when to go on, and serves
// until it is ended. Returns only on an error, as a negative errno.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <systemd/sd-bus.h>

static int own_and_serve(sd_bus *bus, const char *name)
{
	int r = sd_bus_request_name(bus, name, 0);
	if (r < 0)
		return r;
	puts("ready");
	fflush(stdout);
	for (;;) {
		r = sd_bus_process(bus, nullptr);
		if (r == 0)
			r = sd_bus_wait(bus, UINT64_MAX);
		if (r < 0)
			return r;
	}
}
