#pragma once
// The delete of the node that a path names, by the kind its "$$$isit" reads: the body
// of the "delete" action of every object node, and what "@remove" does with the
// connection its document names.

#include <memory>

#include <oru_sdk/oru_sdk.h>

// Logs "DeleteNodeAction" at level 4 and, unless the store refuses changes ([false, the
// refusal]), reads the "$$$isit" of `path`. From that read's completion it deletes the
// object of the kind read through the engine's delete operations (a connection with its
// devices; a device, folder or point with its node and everything below it) and answers
// one row:
//   the read failed: [false, "Error on DeleteNodeAction " + path + " (code:message)"],
//   also logged at level 2 with the read's code;
//   no object's kind (none, an action, a status node): [true, ""], nothing is deleted;
//   otherwise [false, the delete's message] when the delete failed, else [true, ""].
// Without a link nothing is read: [false, ""].
void DeleteNodeByItsKind(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                         const zelko::oru_sdk::NodePath& path);
