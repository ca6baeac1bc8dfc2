#pragma once

namespace DatabaseLib {

// The statements with which the store reaches one verb's rows of VerbsPending, with ? for each
// value (bound in the order written). Each names the verb by its VerbId and keeps to its dataset,
// and every other term is written with a unary + so that it takes no part in the choice of index:
// on a store that indexes VerbId, each is answered through that index, whatever other indexes the
// table has (an index on DatasetId holds the whole backlog of the dataset, and answering through
// it would cost a scan of that backlog per verb). Shared with the tests that check the query plans.
namespace VerbStatements {

// Values: VerbId, DatasetId.
inline constexpr const char* kDeletePending =
    "DELETE FROM VerbsPending WHERE VerbId=? AND +DatasetId=?;";
// Values: rowid, VerbId, DatasetId. The one row the listing found, while it still holds the verb
// (a trial of the move touches that row only).
inline constexpr const char* kDeleteAtRow =
    "DELETE FROM VerbsPending WHERE rowid=? AND +VerbId=? AND +DatasetId=?;";
// Values: VerbId, DatasetId. The failed rows (a failure report) / the waiting rows (a refusal).
inline constexpr const char* kCountFailed =
    "UPDATE VerbsPending SET ReplayAttempts=ReplayAttempts+1"
    " WHERE VerbId=? AND +DatasetId=? AND +VerbError!=0;";
inline constexpr const char* kCountPending =
    "UPDATE VerbsPending SET ReplayAttempts=ReplayAttempts+1"
    " WHERE VerbId=? AND +DatasetId=? AND +VerbError=0;";
// Values: VerbId, DatasetId. Every waiting row of the verb, counted or not.
inline constexpr const char* kReadText =
    "SELECT Verb, ReplayAttempts FROM VerbsPending WHERE VerbId=? AND +DatasetId=? AND +VerbError=0;";
// Values: rowid, VerbId, DatasetId. The row the listing found for the verb, only while it is still
// that verb's waiting row (another program's VACUUM may have given its number to another row).
inline constexpr const char* kReadTextAtRow =
    "SELECT Verb FROM VerbsPending WHERE rowid=? AND +VerbId=? AND +DatasetId=? AND +VerbError=0"
    " AND +ReplayAttempts=0;";

inline constexpr const char* kPerVerb[] = {kDeletePending, kDeleteAtRow, kCountFailed,
                                           kCountPending,  kReadText,    kReadTextAtRow};

}  // namespace VerbStatements
}  // namespace DatabaseLib
