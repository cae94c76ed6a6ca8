// Row layouts of the two tables through which a web-API module tells the
// host which APIs it serves. Plain C layout: the host reads them from a
// module it loaded with dlopen, so no C++ type may appear here.
#ifndef QELD_WEBAPI_TABLE_H_
#define QELD_WEBAPI_TABLE_H_

#ifdef __cplusplus
namespace QELD {
class APIRequest;
class APIResponse;
}  // namespace QELD
typedef QELD::APIRequest QELDAPIRequest;
typedef QELD::APIResponse QELDAPIResponse;
extern "C" {
#else
typedef struct QELDAPIRequest QELDAPIRequest;
typedef struct QELDAPIResponse QELDAPIResponse;
#endif

typedef void (*APIHandlerFunc)(QELDAPIRequest* request,
                               QELDAPIResponse* response);
#ifdef __cplusplus
typedef bool (*APICheckFunc)(QELDAPIRequest* request,
                             QELDAPIResponse* response);
#else
typedef _Bool (*APICheckFunc)(QELDAPIRequest* request,
                              QELDAPIResponse* response);
#endif

// One row of the handler table; the table ends in an all-zero row.
typedef struct APITableEntry {
  const char* api;
  int version;
  const char* method;
  APIHandlerFunc handler;
} APITableEntry;

// One row of the check table; the table ends in an all-zero row. The two
// reserved words belong to the host; modules leave them zero.
typedef struct APICheckTableEntry {
  const char* api;
  int version;
  const char* method;
  APICheckFunc check;
  void* reserved1;
  void* reserved2;
} APICheckTableEntry;

// What a module exports, under these plain names.
typedef const APITableEntry* (*GetAPITableFunc)(void);
typedef const APICheckTableEntry* (*GetAPICheckTableFunc)(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QELD_WEBAPI_TABLE_H_
