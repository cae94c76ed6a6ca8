// How a front's program (`webapi-front`) is told its settings: the
// supervisor writes them (the token and the TLS key among them) into a
// sealed memfd of root's that the front is handed, reads once and closes.
// Nothing of them is on its command line, which any account may read.
#ifndef QUARN_HOST_FRONT_FRONT_SETTINGS_H_
#define QUARN_HOST_FRONT_FRONT_SETTINGS_H_

#include <string>

#include "host/base/unique_fd.h"
#include "host/front/front.h"

namespace quarn_front {

// What goes beside the FrontConfig: its slot in the metrics table (-1:
// none) and how long it finishes what it serves once asked to stop.
struct FrontExtras {
  int metrics_slot = -1;
  int stop_grace_ms = 2500;
};

// The settings of `config` (all but its descriptors and mappings) and
// `extras` in a new sealed memfd. False, with `*error`, when not.
bool WriteFrontSettings(const FrontConfig& config, const FrontExtras& extras,
                        quarn::UniqueFd* fd, std::string* error);

// Reads them back from `fd` into `*config` and `*extras`. False, with
// `*error`, for anything but what WriteFrontSettings wrote.
bool ReadFrontSettings(int fd, FrontConfig* config, FrontExtras* extras,
                       std::string* error);

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_FRONT_SETTINGS_H_
