// Turns an open picture into a thumbnail with the image library, within a
// memory and a time budget. Runs only inside a decoder process (or a test):
// the library is started once, with its loaders limited to those listed
// here, before the process locks itself down.
#ifndef QUARN_HOST_THUMBNAILER_DECODE_H_
#define QUARN_HOST_THUMBNAILER_DECODE_H_

#include <stdint.h>

#include <string>

#include "host/ipc/decode.h"

namespace quarn_thumbnailer {

// The colour quantiser's effort for an animated GIF (the library's default
// is 7). The palettes take nearly all of an animation's time, and 4 takes
// about half as long: with dithering the frames look the same, at a few
// percent more bytes.
constexpr int kGifEffort = 4;

// Starts the image library once: one worker thread, no operation cache, no
// run-time code generation, every loader blocked but the listed ones, and
// each of those run once on a tiny picture so that everything they load
// lazily is loaded now. With `warm` (a kind IsWarmKind knows: "jpeg",
// "png", "gif", "webp", "tiff", "heif", "jxl", "svg", "pdf") only that
// kind's loader is run, and Decode answers any other kind of picture as
// quarn_ipc::DecodeReply::unprepared. False when it cannot start.
bool InitImageLibrary(const std::string& warm = "");
bool IsWarmKind(const std::string& name);

// What this process has mapped now, from a /proc/self/statm descriptor
// opened before the lockdown (which could open it no more); 0 if unknown.
int64_t MappedBytes();
// Opens that descriptor (before the lockdown), and tells Decode the
// address-space limit (0: none): a decode whose estimate, on top of what
// is mapped and a margin for the libraries' own work, would not fit is
// refused with 1012 before any pixel is decoded.
void WatchAddressSpace(int64_t limit);

// The loaders the file manager supports (the image library's names).
bool IsAllowedLoader(const std::string& loader);

// Decodes the picture `fd` for `request` into `reply` (code 0 and the
// bytes, or an error code). `hangup_fd`, when not -1, is watched while
// pixels are computed: once its peer hangs up the decode stops, and so it
// does once the request's time is up (kErrorDecodeTime).
void Decode(int fd, const quarn_ipc::DecodeRequest& request, int hangup_fd,
            quarn_ipc::DecodeReply* reply);

}  // namespace quarn_thumbnailer

#endif  // QUARN_HOST_THUMBNAILER_DECODE_H_
