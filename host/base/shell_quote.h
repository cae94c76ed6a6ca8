// Names printed for a terminal or a shell: one that holds a control
// character is quoted so that it stays on one line and a shell reads it
// back as the same bytes (single quotes, with each run of control
// characters as $'...' escapes in between: 'a'$'\n''b').
#ifndef QUARN_HOST_BASE_SHELL_QUOTE_H_
#define QUARN_HOST_BASE_SHELL_QUOTE_H_

#include <string>

namespace quarn {

// True when `name` holds a C0 or C1 control character or DEL.
bool HasControlCharacter(const std::string& name);

// `name` as is when it holds no control character, else quoted as above.
std::string QuotedForShell(const std::string& name);

}  // namespace quarn

#endif  // QUARN_HOST_BASE_SHELL_QUOTE_H_
