/*
 * Maps a request type number to its name for log text. Request::FormatText uses it as the prefix
 * of every request's description. Types 1 to 94 index a fixed table of names, and any other value
 * returns one fixed undefined text.
 */
#include "notifications/RequestEnumToString.h"

#include <array>
#include <cstdint>

namespace RequestLib {
namespace {

// This text is returned for every type that falls outside the table after the narrowing below, so
// log lines for unknown types all share it instead of showing the number.
constexpr const char* kUndefined = "Undefined, add to RequestEnumToString::GetRequestTypeString";

// Index = request type - 1. Type 25 historically shares the name of type 20.
constexpr std::array<const char*, 94> kNames = {
    "Request_Acknowledgement",              // 1
    "Request_OpenFile",                     // 2
    "Request_CloseFile",                    // 3
    "Request_Write",                        // 4
    "Request_Read",                         // 5
    "Request_Lock",                         // 6
    "Request_Unlock",                       // 7
    "Request_GetFileSize",                  // 8
    "Request_SetEof",                       // 9
    "Request_SetFileTimes",                 // 10
    "Request_WriteMulti",                   // 11
    "Request_ClearMap",                     // 12
    "Request_ClearIndex",                   // 13
    "Request_SearchKey",                    // 14
    "Request_FindKey",                      // 15
    "Request_NextKey",                      // 16
    "Request_PrevKey",                      // 17
    "Request_AddKey",                       // 18
    "Request_DeleteKey",                    // 19
    "Request_FindNewRecNo",                 // 20
    "Request_IndexCacheLiveRecCount",       // 21
    "Request_ReadWholeIndex",               // 22
    "Request_ReadRecs",                     // 23
    "Request_ReadBytes",                    // 24
    "Request_FindNewRecNo",                 // 25
    "Request_SetTag",                       // 26
    "Request_AnnounceDataset",              // 27
    "Request_SetComputerName",              // 28
    "Request_SetCompanyName",               // 29
    "Request_QueryOpenFiles",               // 30
    "Request_GetCompanies",                 // 31
    "Request_GetConnectedUsers",            // 32
    "Request_GetBackups",                   // 33
    "Request_GetCheckDataResults",          // 34
    "Request_SetBackupEnabled",             // 35
    "Request_GetSettings",                  // 36
    "Request_SetSettings",                  // 37
    "Request_DeleteData",                   // 38
    "Request_GetCount",                     // 39
    "Request_GetBackupTypeSettings",        // 40
    "Request_SetBackupTypeSettings",        // 41
    "Request_GetTotalBackupSize",           // 42
    "Request_BackupRestoreEvent",           // 43
    "Request_NotifyDeleteCompany",          // 44
    "Request_GetServerDrives",              // 45
    "Request_GetCapabilities",              // 46
    "Request_Shutdown",                     // 47
    "Request_Startup",                      // 48
    "Request_GetServiceStatus",             // 49
    "Request_TruncateFile",                 // 50
    "Request_UploadData",                   // 51
    "Request_RestoreBaseline",              // 52
    "Response_GetDatasets",                 // 53
    "Request_GetDatasets",                  // 54
    "Request_GetCloudStatus",               // 55
    "Request_RemoveCloudClient",            // 56
    "Request_UpdateDatasetPath",            // 57
    "Request_GetDatasetId",                 // 58
    "Request_ValidateCloudPassword",        // 59
    "Request_SuspendReplayChangesets",      // 60
    "Request_ResumeReplayChangesets",       // 61
    "Request_GetSyncSettings",              // 62
    "Request_UpdateSyncSettings",           // 63
    "Request_GetCloudGuid",                 // 64
    "Request_GetLastCloudAccess",           // 65
    "Request_UpdatePriorityLevel",          // 66
    "Request_GetPriorityLevel",             // 67
    "Request_CheckIsClientAuthorised",      // 68
    "Request_CheckServer",                  // 69
    "Request_CheckIsClientTokenValid",      // 70
    "Request_CheckCloudClientHasLock",      // 71
    "Request_SendClientAuthResponse",       // 72
    "Request_BeginAuth",                    // 73
    "Request_RegisterLockNotifications",    // 74
    "Request_LockNotification",             // 75
    "Request_GetProxySettings",             // 76
    "Request_SetProxySettings",             // 77
    "Request_CloudLockAction",              // 78
    "Request_GeneralMessage",               // 79
    "Request_DownloadPayloads",             // 80
    "Request_UploadRebase",                 // 81
    "Request_DoesDatasetExistInOxloVault",  // 82
    "Request_UpdateConnectionStatus",       // 83
    "Request_GetConnectionDetails",         // 84
    "Request_SetNotificationConnection",    // 85
    "Request_ReconnectToOxloVault",         // 86
    "Request_SetClientType",                // 87
    "Request_CheckDatasetId",               // 88
    "Response_GetEnabledApps",              // 89
    "Request_GetEnabledApps",               // 90
    "Request_ConnectToDataset",             // 91
    "Request_RetryAuth",                    // 92
    "Request_SetConnectionType",            // 93
    "Request_LogEntry",                     // 94
};

}  // namespace

// Each call builds a new std::string from the table's literal, so the caller owns its copy.
std::string RequestEnumToString::GetRequestTypeString(int type) {
  // Only the low 16 bits are kept, read as signed. For example, 65619 (0x10053) narrows to 83 and
  // is named like type 83, while 65535 narrows to -1 and is undefined.
  const int value = static_cast<int16_t>(type);
  // Type 0, any negative value after narrowing, and anything above 94 all give the undefined text.
  if (value < 1 || value > static_cast<int>(kNames.size())) return kUndefined;
  // Type 1 is at index 0; type 83, for example, reads index 82, "Request_UpdateConnectionStatus".
  return kNames[static_cast<size_t>(value - 1)];
}

}  // namespace RequestLib
