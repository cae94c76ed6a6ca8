// `webapi-login`: sign-in and sign-out through PAM, started by serve's
// supervisor with the login queue and the session table's two memfds.
#include "host/login/login_process.h"

int main(int argc, char** argv) {
  return quarn_login::RunLoginProgram(argc, argv);
}
