// The metrics process: serves GET /metrics (the Prometheus text format)
// on the --metrics-listen socket from the shared table, and nothing else.
// It runs unprivileged and holds no descriptor but its socket.
#ifndef QUARN_HOST_METRICS_SERVER_H_
#define QUARN_HOST_METRICS_SERVER_H_

#include "host/metrics/metrics.h"

namespace quarn_metrics {

// Serves until SIGTERM or SIGINT (blocked by the caller); the exit status.
int RunMetricsServer(int listen_fd, const Table* table);

}  // namespace quarn_metrics

#endif  // QUARN_HOST_METRICS_SERVER_H_
