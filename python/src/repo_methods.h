// The declarations of `Repo`'s methods (method_decl.h), in the order of its method
// table (repo_type.cc): name, parameters and docstring body of each. The functions that
// implement them bind their arguments through these (bind<repo_method::kQuery>), and
// the table takes its entries from them (method_def<repo_method::kQuery>).
#pragma once

#include "method_decl.h"

namespace vesk::py::repo_method {

// ---- Static methods: they make a Repo (repo_type.cc, repo_open.cc).

inline constexpr MethodDecl<0> kInitMemory{
    "init_memory",
    {},
    "Initialise a fresh in-memory repository. Useful for tests,\n"
    "notebooks, and agent sessions that don't need persistence.",
    Receiver::kNone,
};

// The count in MethodDecl<N> is the number of parameters listed, here only `path`. Receiver::kNone
// appears on exactly the three declarations of this group (init_memory, open_or_init, open), the
// ones that make a Repo rather than act on one.
inline constexpr MethodDecl<1> kOpenOrInit{
    "open_or_init",
    {required("path")},
    "Open (or initialise) a repository kept in one file at `path`.\n"
    "\n"
    "If the file does not exist it is created and an empty repo is\n"
    "initialised. If it exists, the current op-head is loaded. Any\n"
    "error that is NOT \"op-heads empty\" (e.g. store corruption,\n"
    "broken op-DAG, codec error on a head object) propagates rather\n"
    "than silently reinitialising.",
    Receiver::kNone,
};

// Nine parameters: `target` positionally, then eight keywords. A keyword's second argument is its
// default as Python text, so sync's is a quoted string while ann_threshold's is a bare number.
// embedder has no default text, and the docstring gives None as ann_threshold's way to always
// scan.
inline constexpr MethodDecl<9> kOpen{
    "open",
    {required("target"), keyword("typed", "True"), keyword("embedder"),
     keyword("lexical", "False"), keyword("sync", "\"auto\""), keyword("readonly", "False"),
     keyword("timestamps", "False"), keyword("analysis", "\"simple\""),
     keyword("ann_threshold", "200000")},
    "Open a repository. `target` is a repository file path (opened, or\n"
    "created and initialised when it holds no repository yet, as\n"
    "`open_or_init` does, but in an existing folder only: a missing folder\n"
    "raises VeskError naming it), \":memory:\" for a new in-memory repository,\n"
    "or a PostgreSQL connection URI \"postgresql://...\" (the repository\n"
    "in the schema named by the URI option `vesk_schema`, default \"vesk\";\n"
    "tables created on first use). Many processes may open one PostgreSQL\n"
    "repository at once; `refresh()` shows what the others committed.\n"
    "\n"
    "With `typed=True` (the default) the handle keeps the `ntype` given\n"
    "to `commit_node` / `add_node` and honours `label` in `query` /\n"
    "`retrieve`. With `typed=False` it behaves like `open_or_init`:\n"
    "nodes are stored as type \"Node\" unless VESK_BENCH is set.\n"
    "Transactions opened from the handle share its options.\n"
    "\n"
    "`embedder=(model_name, fn)`, where fn(list_of_texts) returns one float\n"
    "vector per text: every node committed through this handle without an\n"
    "embedding under `model_name` gets its summary embedded at commit (one\n"
    "call per commit; if the call fails, nothing is committed and its\n"
    "exception propagates), and `search(text=...)` / `retrieve(text=...)`\n"
    "embed the text as the vector query.\n"
    "\n"
    "`lexical=True` (English) or a Snowball language name (\"german\",\n"
    "\"french\", ...): every node committed through this handle is indexed\n"
    "by its summary and text properties (stemmed terms, BM25 weights, kept\n"
    "as the node's sparse embedding, vocabulary \"vesk-lex-1\"), and\n"
    "`search(text=...)` runs that lexical lane, fused with the vector lane\n"
    "when there is one.\n"
    "\n"
    "`analysis` picks how the lexical lane reads text it indexes:\n"
    "\"simple\" (the default) splits at every character that is not a\n"
    "letter or digit and lower-cases (vocabulary \"vesk-lex-1\");\n"
    "\"unicode\" normalises by NFKC with case folding (accents composed or\n"
    "not, ligatures and fullwidth forms match their plain forms) and splits\n"
    "words by the Unicode rules with dictionaries for Chinese, Japanese,\n"
    "Thai and the like (vocabulary \"vesk-lex-2\"). A search analyses the\n"
    "text once per vocabulary the repository holds and ranks all their\n"
    "nodes together, so a repository holding both stays searchable; a\n"
    "\"simple\" handle keeps the unicode vocabulary of a node it rewrites,\n"
    "and `reindex_lexical()` moves every node to one analysis.\n"
    "\n"
    "`sync=\"auto\"` (the default): on a PostgreSQL repository each read and\n"
    "each write first checks whether other processes moved the\n"
    "repository's heads (one small statement): a read then moves the handle\n"
    "to them as `refresh()` does (merging forked heads), so a worker reads\n"
    "what the others committed; a write moves it when the heads moved to\n"
    "one operation, and otherwise lands on the handle's own state for the\n"
    "next read to merge. `sync=\"manual\"`: only `refresh()`\n"
    "moves the handle. A file or \":memory:\" repository has one writing\n"
    "process, so the option changes nothing there.\n"
    "\n"
    "With `timestamps=True` the handle stamps the integer property\n"
    "\"vesk:created_at\" on every node it creates and \"vesk:updated_at\" on\n"
    "every node it updates (microseconds since the epoch, the commit's\n"
    "time), so the time bounds of `search` work (pyvesk.Memory does this).\n"
    "\n"
    "`readonly=True` opens an existing repository file for reading while\n"
    "another process holds it for writing (one writer process per file):\n"
    "`refresh()` shows the writer's commits, every write raises VeskError.\n"
    "`close()` (or leaving a `with` block) releases the handle at once.\n"
    "\n"
    "`ann_threshold`: once a model has at least this many embeddings, the\n"
    "handle keeps an approximate nearest-neighbour index (HNSW) of them,\n"
    "made and updated in a background thread after each commit, and the\n"
    "vector lane of `search` / `retrieve` answers from it (recall about\n"
    "0.95 or better) instead of scanning every vector; until it is up to\n"
    "date with the head, and for `search(exact=True)`, the scan answers.\n"
    "None: always scan.",
    Receiver::kNone,
};

// ---- The handle and its writes (repo_type.cc).

inline constexpr MethodDecl<0> kOpId{
    "op_id",
    {},
    "Current operation ID as a CID string. Advances on every commit.",
};

// Like op_id, this takes no parameters and only reads the current handle.
inline constexpr MethodDecl<0> kHeadCommitCid{
    "head_commit_cid",
    {},
    "CID string of the current head commit, or `None` for a\n"
    "freshly-initialised repo with no commits yet.",
};

// Six parameters: author, message and ntype must be given, while summary, props and content may be
// left out. These are the same leading author and message that commit_edge, delete_node and revert
// take.
inline constexpr MethodDecl<6> kCommitNode{
    "commit_node",
    {required("author"), required("message"), required("ntype"), defaulted("summary"),
     defaulted("props"), defaulted("content")},
    "Commit a single node in one round trip. Returns the new node's\n"
    "UUID as a string. For multiple-node commits, use a transaction.\n"
    "\n"
    "Accepts summary, props (scalar values only - str, int, float,\n"
    "bool), and optional content bytes.",
};

// The docstring promises a commit even when the node was absent, the same contract
// repo_delete_edge keeps by calling remove_edge whether or not the edge existed.
inline constexpr MethodDecl<3> kDeleteNode{
    "delete_node",
    {required("author"), required("message"), required("id")},
    "Remove a node by UUID and commit.\n"
    "\n"
    "The node is no longer reachable from the new head commit's node\n"
    "tree; prior commits that referenced it remain addressable by\n"
    "their CIDs (vesk's history is append-only). Edges incident to\n"
    "the node are NOT auto-removed; remove them explicitly if needed.\n"
    "\n"
    "Returns `True` if the node existed at the previous head, `False`\n"
    "otherwise. Either way, a commit is produced.",
};

// summary and props are keyword parameters without default text, so callers must name them. The
// docstring tells None, which leaves a value in place, apart from "", which clears the summary.
inline constexpr MethodDecl<5> kUpdateNode{
    "update_node",
    {required("author"), required("message"), required("id"), keyword("summary"),
     keyword("props")},
    "Supersede an existing node's summary and/or props by committing a\n"
    "new node with the same UUID. The old node blob is still\n"
    "addressable by its CID; new queries at HEAD see the new version.\n"
    "\n"
    "`summary=None` and `props=None` leave the old value in place.\n"
    "Pass `summary=\"\"` to explicitly clear the summary.\n"
    "\n"
    "Raises `KeyError` if no node with `id` exists at the current head.",
};

// Two required parameters; the docstring names the transaction as a context manager whose exit
// decides between commit and abandonment.
inline constexpr MethodDecl<2> kTransaction{
    "transaction",
    {required("author"), required("message")},
    "Open a write transaction. Returns a context manager that commits\n"
    "on successful exit and silently abandons on exception.",
};

// ---- Reads (repo_reads.cc, search.cc, repo_graph.cc).

inline constexpr MethodDecl<3> kQuery{
    "query",
    {defaulted("label"), defaulted("where_eq"), defaulted("limit")},
    "Structured query: exact label + single-property equality lookup,\n"
    "backed by the Prolly indexes. Returns a list of dicts with keys\n"
    "`node_id`, `ntype`, `summary`, `props`. Use `retrieve()` instead\n"
    "for ranked / budget-aware retrieval.",
};

// All seven parameters are defaulted and none has default text, so any of them may be omitted.
inline constexpr MethodDecl<7> kRetrieve{
    "retrieve",
    {defaulted("text"), defaulted("label"), defaulted("vector"), defaulted("model"),
     defaulted("token_budget"), defaulted("limit"), defaulted("vector_weight")},
    "Retrieve ranked, rendered nodes under a token budget. Returns a\n"
    "`RetrievalResult` whose `items` list is already packed to fit\n"
    "the budget in RRF-rank order.\n"
    "\n"
    "Releases both the internal repo mutex AND the Python GIL while\n"
    "the actual retrieval runs, so concurrent Python threads doing\n"
    "independent queries do not serialize on this call.",
};

// Twenty-four parameters: `text` can be passed positionally, and every other one is a keyword. The
// keywords with default text (fusion, rrf_k, the weights, lane_top_k, include_deleted,
// rerank_top_k, exact) show their defaults in the signature. vector, model, expand, reranker,
// token_counter, token_budget and limit have none.
inline constexpr MethodDecl<24> kSearch{
    "search",
    {defaulted("text"), keyword("vector"), keyword("model"), keyword("sparse"),
     keyword("ntype"), keyword("where"), keyword("created_after"), keyword("created_before"),
     keyword("updated_after"), keyword("updated_before"), keyword("fusion", "\"score\""),
     keyword("rrf_k", "60.0"), keyword("vector_weight", "1.0"),
     keyword("sparse_weight", "1.0"), keyword("lane_top_k", "256"), keyword("expand"),
     keyword("community"), keyword("include_deleted", "False"), keyword("reranker"),
     keyword("rerank_top_k", "25"), keyword("token_counter"), keyword("token_budget"),
     keyword("limit"), keyword("exact", "False")},
    "Ranked, token-budgeted search with every retrieval setting. Returns a\n"
    "`RetrievalResult`; each item's `lanes` dict tells which lanes scored it.\n"
    "\n"
    "Lanes: `vector` + `model` (dense, cosine), `sparse` = (indices, values,\n"
    "vocab_id) (dot product). On a handle opened with an embedder, `text`\n"
    "is embedded as the vector query; on a handle opened with lexical=True,\n"
    "`text` also runs the built-in lexical lane. Two lanes are fused by\n"
    "`fusion`: \"score\" (min-max, weighted by vector_weight / sparse_weight)\n"
    "or \"rrf\" (reciprocal rank fusion with constant `rrf_k`). Each lane keeps\n"
    "its best `lane_top_k` hits. `exact=True` makes the vector lane scan\n"
    "every vector even where the handle keeps an approximate index\n"
    "(Repo.open's `ann_threshold`).\n"
    "\n"
    "Filters: `ntype` (exact type), `where` (dict; every equality must hold),\n"
    "created_/updated_after (>=) and _before (<) in microseconds since the\n"
    "epoch, deleted nodes left out unless include_deleted=True. Without a\n"
    "lane, `ntype` / `where` alone select the nodes (score 1.0).\n"
    "include_deleted brings back only memories marked deleted by a tombstone\n"
    "(as another client's deletion leaves them); a memory removed with\n"
    "`delete_node` is gone from the head and never comes back.\n"
    "\n"
    "expand: graph expansion of the hits along the repository's edges, a\n"
    "dict with hops (1), max_frontier (1000), decay (0.5), direction\n"
    "(\"out\", \"in\" or \"both\"; \"out\"), etypes (all), etype_weights ({}),\n"
    "max_neighbors (none), max_added (10), and ppr: True or a dict with\n"
    "damping (0.85), max_iterations (50), tolerance (1e-6) for personalised\n"
    "PageRank (with allow_large_graph to lift its 250000-node guard).\n"
    "`expand=\"hops\"` / `expand=\"ppr\"` take the defaults.\n"
    "community: True or a dict with top (3), members (10), decay (0.85):\n"
    "members of the communities of the best hits are added.\n"
    "Settings out of range raise ValueError naming the setting and its\n"
    "range: rrf_k, weights and etype_weights finite and >= 0, decay in\n"
    "[0, 1], damping in (0, 1), tolerance > 0, max_iterations <= 1000.\n"
    "\n"
    "reranker(query_text, [document_text]) -> [score] re-orders the best\n"
    "`rerank_top_k` hits (needs `text`); token_counter(text) -> int counts\n"
    "tokens for `token_budget` instead of the built-in estimate. Both are\n"
    "called with the GIL held, only for documents the search hands them;\n"
    "an exception they raise propagates unchanged. `limit` caps the items.\n"
    "\n"
    "On a handle from Repo.open, a repository without a commit yet gives a\n"
    "result without items.\n"
    "\n"
    "Releases the repo mutex and the GIL while the search runs.",
};

// repo_get binds this single parameter as py_id and parses it with id_arg under the name "id", so
// a bad UUID error names `id`.
inline constexpr MethodDecl<1> kGet{
    "get",
    {required("id")},
    "The node with UUID `id` at the current head, or `None` when there is\n"
    "none. A dict with the query-row keys `node_id`, `ntype`, `summary`,\n"
    "`props`, then `content` (bytes or `None`) and `embeddings` (the\n"
    "model names the node has an embedding under, sorted).",
};

// repo_get_many passes `ids` to ids_arg, which refuses a str or bytes even though both are
// iterable, and converts each item with id_arg.
inline constexpr MethodDecl<1> kGetMany{
    "get_many",
    {required("ids")},
    "`get` for every UUID of the iterable `ids`, in the order given: a\n"
    "list of dicts, `None` where a node is absent. One read of the head\n"
    "for all of them.",
};

// repo_nodes binds these three in this order as py_ntype, py_where and py_limit. `where` goes
// through prop_map_from_py, and `limit` goes through usize_arg.
inline constexpr MethodDecl<3> kNodes{
    "nodes",
    {defaulted("ntype"), defaulted("where"), defaulted("limit")},
    "List nodes as query-row dicts (`node_id`, `ntype`, `summary`,\n"
    "`props`), in ascending node-id order. `ntype` keeps one node type\n"
    "(on every handle); `where` is a dict of property equalities that\n"
    "must all hold (values as in `query(where_eq=...)`); `limit` caps the\n"
    "number of rows. With `ntype` the label index serves the listing, so\n"
    "its cost follows the nodes of that type, not the repository.",
};

// The default text "\"out\"" matches direction_arg, which also treats an omitted direction as
// "out"; any value other than "out", "in" or "both" raises ValueError.
inline constexpr MethodDecl<3> kEdges{
    "edges",
    {required("node"), defaulted("etype"), defaulted("direction", "\"out\"")},
    "The edges at node `node` as dicts (`edge_id`, `src`, `dst`, `etype`,\n"
    "`props`). `direction` is \"out\", \"in\" or \"both\" (outgoing first; a\n"
    "self-loop once); `etype` keeps one edge type. Edges whose other end\n"
    "is absent are left out; an absent `node` has none.",
};

// The default text "1" for depth matches repo_neighbors, which uses 1 when depth is omitted;
// direction is read by the same direction_arg as edges.
inline constexpr MethodDecl<4> kNeighbors{
    "neighbors",
    {required("node"), defaulted("etype"), defaulted("direction", "\"out\""),
     defaulted("depth", "1")},
    "The nodes reached from `node` within `depth` steps along its edges\n"
    "(as in `edges`), nearest first, each once, as query-row dicts.\n"
    "`node` itself is not listed.",
};

// ---- Edge writes (repo_graph.cc).

inline constexpr MethodDecl<6> kCommitEdge{
    "commit_edge",
    {required("author"), required("message"), required("src"), required("dst"),
     required("etype"), defaulted("props")},
    "Commit one directed edge of type `etype` from node `src` to node\n"
    "`dst` and return the new edge's UUID. Both nodes must exist at the\n"
    "current head: otherwise `KeyError` names the missing one and nothing\n"
    "is committed. `props` holds scalar values, as for nodes.",
};

// repo_delete_edge reads the edge at the current head before removing it, so True or False reports
// that head. The removal and the commit happen in both cases.
inline constexpr MethodDecl<3> kDeleteEdge{
    "delete_edge",
    {required("author"), required("message"), required("id")},
    "Remove an edge by UUID and commit. Returns `True` if the edge\n"
    "existed at the previous head, `False` otherwise. Either way, a\n"
    "commit is produced.",
};

// ---- History (repo_history.cc, repo_restore.cc).

inline constexpr MethodDecl<1> kLog{
    "log",
    {defaulted("limit")},
    "The operations of this repository, newest first: every operation the\n"
    "current one descends from (merges included), each once, and each\n"
    "before its parents. A list of dicts with the keys `op_id`, `parents`\n"
    "(op ids), `time` (microseconds since the epoch), `author`,\n"
    "`description`, `head_commit` (Cid text or None) and `message` (the\n"
    "message of the commit the operation made, None when it made none).\n"
    "`limit` keeps only the newest entries.",
};

// op_id may be positional but time is keyword-only. repo_at raises TypeError when both are given
// and takes time as time_arg parses it.
inline constexpr MethodDecl<2> kAt{
    "at",
    {defaulted("op_id"), keyword("time")},
    "A read-only Repo pinned at an earlier operation: `op_id` (as `op_id()`\n"
    "gives it), or the newest operation of the log at or before `time`\n"
    "(microseconds since the epoch, or an aware datetime); with neither, the current operation.\n"
    "`query`, `retrieve` and the other reads answer as of then; every write\n"
    "raises VeskError. An unknown or malformed op id raises ValueError.",
};

// from_op is required and to_op may be omitted. repo_diff checks both through load_pinned, so a
// compacted or unknown id raises ValueError before any diffing.
inline constexpr MethodDecl<2> kDiff{
    "diff",
    {required("from_op"), defaulted("to_op")},
    "What changed between the head commits of two operations (`to_op=None`\n"
    "is the current one): a dict with `added`, `removed` and `changed` lists\n"
    "of node ids, and under `edges` the same three lists of edge ids. Shared\n"
    "parts of the two commits are skipped, so the cost follows the size of\n"
    "the change, not of the repository.",
};

// version_to_py can also give the event "purge", with an extra `reason` key, as kPurge's docstring
// describes for purged nodes.
inline constexpr MethodDecl<2> kHistory{
    "history",
    {required("node_id"), defaulted("limit")},
    "The versions of one node, newest first: one dict per operation of the\n"
    "log that changed it, with the keys `op_id`, `time`, `author`,\n"
    "`message`, `event` (\"add\", \"update\" or \"delete\") and `node` (the\n"
    "node after the change as a dict with `node_id`, `ntype`, `summary` and\n"
    "`props`; None for a delete). `limit` keeps only the newest entries.",
};

// repo_revert refuses a pinned handle before checking op_id, and then commits under the cell lock
// on whatever handle is current then.
inline constexpr MethodDecl<3> kRevert{
    "revert",
    {required("author"), required("message"), required("op_id")},
    "Commit the graph as it was at operation `op_id`: the new commit's\n"
    "nodes, edges and embeddings are those of that operation's head commit.\n"
    "Nothing is rewritten; the undone operations stay in the log, and\n"
    "`diff` across the revert shows exactly what it undid. Returns the new\n"
    "operation's id.",
};

// repo_conflicts treats since=None like an omitted since. A given id must load through
// load_pinned, but the conflicts are then listed after the id exactly as given.
inline constexpr MethodDecl<1> kConflicts{
    "conflicts",
    {defaulted("since")},
    "The conflicts that merges of concurrent writers recorded in the\n"
    "current history, newest merge first (`since=op_id`: only merges that\n"
    "came after that operation). A conflict is an id that several writers\n"
    "changed differently; the later write was kept (a removal never wins\n"
    "over a value written on another side). Each is a dict: `op_id` (the\n"
    "merge operation), `kind` (\"node\", \"edge\" or \"embedding\"), `id`\n"
    "(the node or edge id; for \"embedding\" the node's, or None when its\n"
    "version is no longer in the graph), `model` (for \"embedding\" only),\n"
    "`chosen` (the kept value as `get()` / `edges()` give it, a vector as\n"
    "a list of floats for \"embedding\"; None for a removal) and\n"
    "`candidates` (every writer's value, None for a removal, in the order\n"
    "of the merge operation's `parents` in `log()`). A record, not a\n"
    "queue: a later write to the id resolves the conflict in practice\n"
    "and leaves its record.",
};

// Same author, message and target order as revert, with the node id before the operation id; all
// four parameters are required.
inline constexpr MethodDecl<4> kRestoreNode{
    "restore_node",
    {required("author"), required("message"), required("id"), required("op_id")},
    "Bring node `id` back as it was at operation `op_id` (as `op_id()` or\n"
    "`history()` give it): its type, summary, properties and content, under\n"
    "the same id, in one commit, whether it was changed since or deleted.\n"
    "Nothing else changes. On a handle with an embedder the summary is\n"
    "embedded again; with a lexical lane it is indexed again. Returns the id.\n"
    "KeyError when the node did not exist at `op_id`; an unknown operation\n"
    "raises ValueError; a pinned handle raises VeskError.",
};

// ---- Upkeep and lifecycle (repo_reembed.cc, repo_gc.cc, repo_reindex.cc,
// repo_refresh.cc, repo_close.cc).

inline constexpr MethodDecl<5> kReembed{
    "reembed",
    {required("author"), required("model"), required("fn"), keyword("batch", "1000"),
     keyword("progress")},
    "Embed every memory with a new model: each node whose current version\n"
    "has a summary and no embedding under `model` gets `fn`'s vector of its\n"
    "summary, `batch` nodes per call of `fn` and per commit (message\n"
    "\"reembed MODEL\"). `fn` takes a list of texts and returns one vector\n"
    "each, as an embedder does. Interrupted (an error in `fn`, Ctrl-C), the\n"
    "batches committed stay; running it again embeds only the rest.\n"
    "`progress(done, total)` is called after each batch when given.\n"
    "When it completes, this handle embeds with (model, fn) from then on:\n"
    "commits embed their summaries and text searches their query with it.\n"
    "Returns the number of nodes embedded. A readonly or pinned handle\n"
    "raises VeskError; a vector whose length differs from the model's\n"
    "vectors, or that is empty or not finite, raises ValueError.",
};

// No parameters: repo_gc takes self and one more argument, with no keyword dict, and binds
// nothing.
inline constexpr MethodDecl<0> kGc{
    "gc",
    {},
    "Remove the stored blocks that no operation reaches (left by refused\n"
    "commits and interrupted writes). Everything any operation reaches stays,\n"
    "so every op id keeps working with `at()` and `diff()`. Returns a dict\n"
    "with blocks_removed, bytes_removed and blocks_kept. Other writers wait\n"
    "while it runs (on PostgreSQL, other processes' commits too). A damaged\n"
    "repository (a reachable block missing or unreadable) is refused with\n"
    "VeskError and nothing is removed; a readonly or pinned handle raises\n"
    "VeskError.",
};

// node_ids and the other required parameters come first, and `reason` is keyword-only.
// version_to_py puts that reason, or None, under a "reason" key for a purge event.
inline constexpr MethodDecl<4> kPurge{
    "purge",
    {required("author"), required("message"), required("node_ids"), keyword("reason")},
    "Erase the given nodes from the whole history: afterwards no read at any\n"
    "operation returns them or their edges, embeddings or lexical terms, and\n"
    "their blocks leave the store. Every operation id held before keeps\n"
    "working with `at()` and `diff()`. `history(node_id)` then shows one\n"
    "event \"purge\" (with `reason`). Returns the id of the operation that\n"
    "records the purge. An id that no commit ever held raises KeyError\n"
    "naming it and nothing is written. Other writers wait while it runs; a\n"
    "readonly or pinned handle raises VeskError.",
};

// `before` is the only parameter and may be either an operation id or a time. The returned dict's
// keys are listed here, and storage_skipped is None when the storage was compacted.
inline constexpr MethodDecl<1> kCompact{
    "compact",
    {required("before")},
    "Drop the intermediate states older than `before` (an operation id, or a\n"
    "time as `at(time=...)` takes it: the newest operation at or before it)\n"
    "and keep the state at `before` and everything after it. `at()` on a\n"
    "dropped operation raises ValueError \"compacted: ...\"; `log()` shows one\n"
    "entry, the marker \"compacted: N operations before <id>\", in their place,\n"
    "and the operation that records the compaction on top. Every kept\n"
    "operation id keeps working. Then unreachable blocks are removed and the\n"
    "storage compacted (a repository file is rewritten without its free pages\n"
    "when no other process has it open; a PostgreSQL blocks table is\n"
    "rewritten). Returns a dict with operations_removed, commits_removed,\n"
    "blocks_removed, bytes_removed, blocks_kept, storage_bytes_before,\n"
    "storage_bytes_after and storage_skipped (why the storage was left as it\n"
    "was, or None). Other writers wait while it runs; a readonly or pinned\n"
    "handle raises VeskError.",
};

// The default analysis here is "unicode", while Repo.open's `analysis` defaults to "simple". batch
// and progress mirror reembed's keywords.
inline constexpr MethodDecl<4> kReindexLexical{
    "reindex_lexical",
    {required("author"), keyword("analysis", "\"unicode\""), keyword("batch", "1000"),
     keyword("progress")},
    "Move every node of the repository to one lexical analysis (\"unicode\"\n"
    "or \"simple\", see `Repo.open`): each node at the head whose lexical\n"
    "vector is of the other analysis, or that has no sparse vector, is\n"
    "indexed again from its summary and text properties with the handle's\n"
    "language; nothing else about it changes (its embeddings stay with it,\n"
    "its times are not stamped). A node whose sparse vector is of a\n"
    "vocabulary of your own is left alone. One commit per `batch` nodes\n"
    "(message \"reindex_lexical\"): an interrupted run keeps the batches it\n"
    "committed, and running it again finishes the rest. `progress(done,\n"
    "total)` is called after each batch; an exception it raises stops the\n"
    "run there and propagates. Returns the number of nodes moved.\n"
    "A handle without a lexical lane raises ValueError; `batch` must be at\n"
    "least 1; a pinned or read-only handle raises VeskError.",
};

// No parameters. The docstring groups a pinned handle's refusal with the VeskError its writes
// raise.
inline constexpr MethodDecl<0> kRefresh{
    "refresh",
    {},
    "Reload the repository's current operation heads, as opening does:\n"
    "several heads (commits of other processes, or of stale handles) are\n"
    "merged into one merge operation. Returns True when the handle moved,\n"
    "False when it was already current. A handle pinned to the past\n"
    "(`at`) cannot move: it raises VeskError as its writes do.",
};

// No parameters; the returned dict has the single key "approximate".
inline constexpr MethodDecl<0> kWaitForIndexes{
    "wait_for_indexes",
    {},
    "Wait until the indexes this handle makes in a background thread after\n"
    "each commit (the head's vector indexes, their copies in a repository\n"
    "file, the approximate indexes of Repo.open's `ann_threshold`) are up to\n"
    "date, and return {\"approximate\": [model, ...]}: the models whose\n"
    "approximate index answers searches of the head. Searches never need\n"
    "it (what is not made yet is scanned); benchmarks and tests do.",
};

// Per the docstring, closing also reaches the handles at() made, which repo_at links to this cell
// through adopt_pinned.
inline constexpr MethodDecl<0> kClose{
    "close",
    {},
    "Close the repository: its stores are released at once (a repository\n"
    "file's lock too, so the file can be opened again), and so are those of\n"
    "the handles `at()` made from this one. Any later call on them raises\n"
    "VeskError \"repository is closed\". Closing again does nothing.",
};

// __enter__ and __exit__ make a Repo usable in a `with` block.
inline constexpr MethodDecl<0> kEnter{
    "__enter__",
    {},
    "Return the repository itself.",
};

// These three defaulted parameters are the ones Python's context-manager protocol passes on exit;
// an exception is not suppressed.
inline constexpr MethodDecl<3> kExit{
    "__exit__",
    {defaulted("exc_type"), defaulted("exc_value"), defaulted("traceback")},
    "Close the repository (see `close`); an exception is not suppressed.",
};

}  // namespace vesk::py::repo_method
