// The fork wrapper's host side: how many children it started, for a host
// to report, and who gets them.
#ifndef QELD_PROC_STATS_H_
#define QELD_PROC_STATS_H_

namespace qeld {

// How many times QLIBCProcForkEx started a child in this process.
int ForkedChildCount();

// With `on`, QLIBCProcForkEx makes its child with one clone whose parent
// is the caller's parent (CLONE_PARENT), not through a middle process: for
// a host whose parent reaps every child that comes to it (a subreaper), so
// the caller never sees the module's children and pays for one process
// instead of two. Used only while the process is single-threaded (the
// clone runs no fork handlers); otherwise, and where the kernel refuses
// it, the double fork stays. Off by default.
void GiveForkedChildrenToParent(bool on);

}  // namespace qeld

#endif  // QELD_PROC_STATS_H_
