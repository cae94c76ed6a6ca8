// `webapi-metrics`: serves the metrics on their own port, started by
// serve's supervisor with the listening socket on 3 and the metrics table
// on 4, under the fronts' account.
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "host/metrics/metrics.h"
#include "host/metrics/server.h"
#include "host/supervisor/exec_kind.h"

int main(int argc, char** argv) {
  const std::string parent = argc == 2 ? argv[1] : "";
  if (parent.rfind("--parent=", 0) != 0) {
    std::cerr << "webapi-metrics: it is started by webapi-host serve\n";
    return 2;
  }
  if (!quarn_supervisor::NotDumpableChild(
          static_cast<pid_t>(atoi(parent.c_str() + 9)), "webapi-metrics")) {
    return 0;
  }
  // The mapping is all it reads; the descriptor goes.
  const quarn_metrics::Table* table = quarn_metrics::MapTable(4);
  close(4);
  if (table == nullptr) {
    std::cerr << "webapi-metrics: descriptor 4 is not the metrics table\n";
    return 1;
  }
  return quarn_metrics::RunMetricsServer(3, table);
}
