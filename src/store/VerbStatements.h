#pragma once

namespace DatabaseLib {

// The statements with which the store reaches one verb's rows of VerbsPending, with ? for each
// value (bound in the order written). Each names the verb by its VerbId and keeps to its dataset,
// and every other term is written with a unary + so that it takes no part in the choice of index:
// on a store that indexes VerbId, each is answered through that index, whatever other indexes the
// table has (an index on DatasetId holds the whole backlog of the dataset, and answering through
// it would cost a scan of that backlog per verb). Shared with the tests that check the query plans.
namespace VerbStatements {

// Values: VerbId, DatasetId. Every row of the VerbId.
inline constexpr const char* kDeletePending =
    "DELETE FROM VerbsPending WHERE VerbId=? AND +DatasetId=?;";
// Values: VerbId, DatasetId, the stored bytes of the verb offered. Its waiting rows that hold
// exactly that verb (a NULL Verb counts as the empty one): the row offered and copies of it.
inline constexpr const char* kDeleteVerb =
    "DELETE FROM VerbsPending WHERE VerbId=? AND +DatasetId=? AND +VerbError=0"
    " AND coalesce(CAST(Verb AS BLOB), x'')=?;";
// Values: VerbId, DatasetId. The failed rows (a failure report) / the waiting rows (a refusal).
inline constexpr const char* kCountFailed =
    "UPDATE VerbsPending SET ReplayAttempts=ReplayAttempts+1"
    " WHERE VerbId=? AND +DatasetId=? AND +VerbError!=0;";
inline constexpr const char* kCountPending =
    "UPDATE VerbsPending SET ReplayAttempts=ReplayAttempts+1"
    " WHERE VerbId=? AND +DatasetId=? AND +VerbError=0;";
// Values: VerbId, DatasetId, the stored bytes of the verb refused. The rows of kDeleteVerb.
inline constexpr const char* kCountVerb =
    "UPDATE VerbsPending SET ReplayAttempts=ReplayAttempts+1"
    " WHERE VerbId=? AND +DatasetId=? AND +VerbError=0 AND coalesce(CAST(Verb AS BLOB), x'')=?;";
// Values: VerbId, DatasetId, id. The waiting row the listing found, by its VerbId and id, while it
// is still uncounted (a count of a copy offered before it records it as failed with that copy).
inline constexpr const char* kReadText =
    "SELECT Verb FROM VerbsPending WHERE VerbId=? AND +DatasetId=? AND +VerbError=0"
    " AND +ReplayAttempts=0 AND +id IS ?;";
// Values: rowid, VerbId, DatasetId, id. The same row by its row number, only while it is still
// that row (another program's VACUUM may have given its number to another row).
inline constexpr const char* kReadTextAtRow =
    "SELECT Verb FROM VerbsPending WHERE rowid=? AND +VerbId=? AND +DatasetId=? AND +VerbError=0"
    " AND +ReplayAttempts=0 AND +id IS ?;";

inline constexpr const char* kPerVerb[] = {kDeletePending, kDeleteVerb, kCountFailed,
                                           kCountPending,  kCountVerb,  kReadText,
                                           kReadTextAtRow};

}  // namespace VerbStatements
}  // namespace DatabaseLib
