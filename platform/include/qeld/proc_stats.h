// Counts the children the fork wrapper started, for a host to report.
#ifndef QELD_PROC_STATS_H_
#define QELD_PROC_STATS_H_

namespace qeld {

// How many times QLIBCProcForkEx started a child in this process.
int ForkedChildCount();

}  // namespace qeld

#endif  // QELD_PROC_STATS_H_
