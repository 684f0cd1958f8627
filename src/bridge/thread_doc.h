// Thread documents as the app-server's thread/read returns them: cutting one to its last turns
// for a phone, and condensing one into item-type counts for the read audit line. Pure functions
// over raw JSON bytes; documents are commonly tens of megabytes, so each is scanned once, without
// building a tree.
//
// A thread document is a JSON object whose "thread" member is an object carrying a "turns" array;
// a document whose "turns" array sits at the top level is handled the same way.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tidelink::bridge {

// The document to send to a phone after cutting.
struct TailResult {
  std::string doc;    // the cut document, or the input unchanged when not cut
  bool cut = false;   // whether turns were dropped
  int64_t total = 0;  // turns the thread had; 0 when no turn list was found
};

// Like TailResult, without copying an unchanged document: doc is filled only when cut is true,
// and the caller keeps sending its own buffer otherwise.
struct TailCut {
  std::string doc;
  bool cut = false;
  int64_t total = 0;
};

// Keeps the last `limit` turns of the document. The turn list is the "turns" member of the
// "thread" object when that object has a "turns" member, else the top-level "turns" member; it
// must be an array (else: not cut, total 0). The document is cut only when 0 < limit < total.
// A cut splices the original bytes: everything up to and including the list's '[', the kept turns
// byte for byte joined with ",", then everything from the list's ']' on; numbers, strings, key
// order and white space elsewhere are untouched. limit <= 0 returns at once without reading doc.
// Input that is not valid JSON, or not an object, comes back unchanged with total 0.
TailCut cutThread(std::string_view doc, int64_t limit);

// cutThread, returning a copy of the input when it is not cut.
TailResult tailThread(std::string_view doc, int64_t limit);

// A thread document summarised for the audit log.
struct ThreadStats {
  int64_t turns = 0;    // length of the first non-empty "turns" array met, in document order
  std::string summary;  // e.g. "userMessage=2,agentMessage=2,reasoning=1"; "none"; "unparseable"
};

// Walks any JSON value down to depth 8 (the top level is depth 0) and counts the objects whose
// "type" member is one of userMessage, agentMessage, localImage, fileChange, reasoning,
// commandExecution, update, wherever they sit (items nested in items included). An object
// deeper than 8 is neither counted nor searched for "turns". The summary lists the types with a
// count above 0 in that fixed order as "type=count" joined by ","; "none" when there are none;
// "unparseable" (and 0 turns) for input that is not valid JSON. For duplicate member names the
// last one counts.
ThreadStats threadStats(std::string_view doc);

// What a read sends and logs: the document cut as cutThread does, and threadStats of the document
// actually sent. The input is scanned once; a cut document, when there is one, is scanned once
// more on its own, so a small cut of a large thread costs one pass over the large document.
struct ThreadRead {
  TailCut tail;
  ThreadStats stats;
};
ThreadRead readThread(std::string_view doc, int64_t limit);

}  // namespace tidelink::bridge
