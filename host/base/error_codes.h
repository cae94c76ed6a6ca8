// The file manager's answer codes and the pixel limit: a leaf that the
// file manager, the decoders' client and the thumbnailer all include, so no
// service includes the file manager that calls it.
#ifndef QUARN_HOST_BASE_ERROR_CODES_H_
#define QUARN_HOST_BASE_ERROR_CODES_H_

namespace harbex {

// Error codes the two APIs answer with (APIResponse::SetError). Where a
// path is to blame the error data is {"path": that path}, as the client
// named it (for a file found inside a requested folder, the folder's path
// with the file's name appended).
enum ErrorCode {
  // A parameter is missing, has the wrong type or an unknown value, or a
  // path is not absolute.
  kErrorBadParameter = 1001,
  // The path, or a folder on the way to it, does not exist.
  kErrorNotFound = 1002,
  // The current identity may not read the file or search a folder on the
  // way to it; the kernel decides.
  kErrorPermissionDenied = 1003,
  // The path leads out of the root, by ".." or by a symbolic link.
  kErrorOutsideRoot = 1004,
  // Not a picture that can be read (or, for a thumbnail, not a file at all).
  kErrorNotAnImage = 1005,
  // The picture has more than kMaxThumbnailPixels pixels to decode.
  kErrorImageTooLarge = 1006,
  // Reading a file or writing the answer failed.
  kErrorIo = 1007,
  // No descriptor is left to open a file with, even after raising the soft
  // limit of open files to the hard one.
  kErrorTooManyFiles = 1008,
  // The path names something other than a regular file or a folder (a
  // device, a pipe, a socket).
  kErrorNotAFile = 1009,
  // The path, or one inside a requested folder, is longer than the system
  // takes (a name over 255 bytes, or a whole path over 4095).
  kErrorPathTooLong = 1010,
  // A download would hold more entries (files and folders) than
  // Options::max_zip_entries, or one folder in it holds more than that.
  kErrorTooManyEntries = 1011,
  // The decode would need more memory than its budget (estimated from the
  // picture's header, before decoding).
  kErrorDecodeMemory = 1012,
  // The decode ran past its time budget; the decoder was stopped.
  kErrorDecodeTime = 1013,
  // The decoder failed: it died while decoding, or none could be reached.
  kErrorDecoderFailed = 1014,
};

// Decoding more pixels than this (width * height * frames decoded) is
// refused before any pixel is decoded: 100 megapixels.
constexpr long long kMaxThumbnailPixels = 100LL * 1000 * 1000;

}  // namespace harbex

#endif  // QUARN_HOST_BASE_ERROR_CODES_H_
