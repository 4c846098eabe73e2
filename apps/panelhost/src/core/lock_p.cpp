/*
 * Finds lock orders that could deadlock, before any thread actually hangs. Each thread keeps a
 * stack of the locks it holds, and before_lock records the pair of the newest held lock and the
 * one being taken in a process-wide graph. A pair not seen before is added only if it closes no
 * loop; a loop is printed, the tables are marked unusable and LockOrderError is thrown. on_release
 * takes the lock off the stack again and reports releases that are out of order.
 */
#include "panelhost/core/lock_p.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "panelhost/util/debug_text.hpp"

namespace panelhost::lock_p {
namespace {

using detail::LockId;

// The process-wide tables. Each has its own plain lock; a lock-order failure leaves all
// three unusable ("poisoned"), and every later use of one is itself a fatal error.
struct LockIdMap {
  std::mutex m;
  bool poisoned = false;
  std::set<std::string, std::less<>> names;  // interned: the address of an entry is the id
};

// A pair (a, b) means that some thread took b while a was the lock it had taken last.
struct GraphEdges {
  std::mutex m;
  bool poisoned = false;
  std::map<std::pair<LockId, LockId>, std::uint64_t> edges;  // -> recording thread
};

struct ThreadIdMap {
  std::mutex m;
  bool poisoned = false;
  std::map<std::uint64_t, std::string> names;
};

// Built on first use, so a lock registered while other globals are still being set up finds the
// table ready.
LockIdMap& lock_id_map() {
  static LockIdMap t;
  return t;
}
GraphEdges& graph_edges() {
  static GraphEdges t;
  return t;
}
ThreadIdMap& thread_id_map() {
  static ThreadIdMap t;
  return t;
}

std::atomic<std::uint64_t> g_searches{0};

// Thread identities that are never reused (a finished thread's system id may be).
std::atomic<std::uint64_t> g_next_thread_id{1};
thread_local const std::uint64_t t_thread_id = g_next_thread_id.fetch_add(1);

// Oldest lock first. It belongs to one thread, so it is used without a mutex.
thread_local std::vector<LockId> t_lock_stack;
thread_local bool t_thread_id_recorded = false;
thread_local std::optional<std::string> t_thread_name;

[[noreturn]] void poisoned_table(const char* table) {
  throw LockOrderError(std::string("The lock table ") + table + " is unusable after an earlier lock-order failure");
}

std::string stack_list() {
  std::vector<std::string> names;
  names.reserve(t_lock_stack.size());
  for (LockId id : t_lock_stack) names.push_back(*id);
  return debug_text::text_list(names);
}

std::optional<std::string> thread_name_of(const ThreadIdMap& t, std::uint64_t tid) {
  auto it = t.names.find(tid);
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

void record_thread() {
  auto& t = thread_id_map();
  std::lock_guard g(t.m);
  if (t.poisoned) poisoned_table("THREAD_ID_MAP");
  // A thread that was never named gets no entry and is reported without a name. A renamed thread
  // replaces its old one.
  if (t_thread_name) t.names[t_thread_id] = *t_thread_name;
  t_thread_id_recorded = true;
}

// True when `target` can be reached from `from` through recorded pairs.
bool reaches(const std::map<std::pair<LockId, LockId>, std::uint64_t>& edges, LockId from, LockId target) {
  // Builds successor lists from all pairs and walks them depth first. That costs time in
  // proportion to the whole graph, which is why before_lock does it only for new pairs.
  std::map<LockId, std::vector<LockId>> adjacency;
  for (const auto& [pair, _] : edges) adjacency[pair.first].push_back(pair.second);
  std::vector<LockId> work{from};
  std::unordered_set<LockId> seen{from};
  while (!work.empty()) {
    LockId node = work.back();
    work.pop_back();
    auto it = adjacency.find(node);
    if (it == adjacency.end()) continue;
    for (LockId next : it->second) {
      if (next == target) return true;
    }
    for (LockId next : it->second) {
      if (seen.insert(next).second) work.push_back(next);
    }
  }
  return false;
}

[[noreturn]] void report_cycle(GraphEdges& g, LockId taken) {
  auto& ids = lock_id_map();
  auto& threads = thread_id_map();
  std::lock_guard gi(ids.m);
  if (ids.poisoned) poisoned_table("LOCK_ID_MAP");
  std::lock_guard gt(threads.m);
  if (threads.poisoned) poisoned_table("THREAD_ID_MAP");
  // Every name is interned, so each id is known.
  std::string out;
  for (const auto& [pair, tid] : g.edges) {
    out += debug_text::optional_text(*pair.first);
    out += " -> ";
    out += debug_text::optional_text(*pair.second);
    out += " (";
    out += debug_text::optional_text(thread_name_of(threads, tid));
    out += ")\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  g.poisoned = true;
  ids.poisoned = true;
  threads.poisoned = true;
  throw LockOrderError("Loop in lock graph! Current stack: " + stack_list() + " " + *taken + " in thread " +
                       debug_text::optional_text(thread_name_of(threads, t_thread_id)));
}

}  // namespace

namespace detail {

LockId register_lock(std::string_view name) {
  auto& t = lock_id_map();
  std::lock_guard g(t.m);
  if (t.poisoned) poisoned_table("LOCK_ID_MAP");
  // Entries of a set stay at their address and none is removed, so the pointer remains a valid id.
  // Two locks registered under one name share an id and count as the same lock, so holding both at
  // once trips the check in before_lock.
  return &*t.names.emplace(name).first;
}

// If one thread took A and then B, the pair (A, B) is recorded. When another thread holds B and
// asks for A, the pair (B, A) is new, B can be reached from A, and the loop is reported even
// though neither thread is blocked.
void before_lock(LockId id) {
  if (!t_thread_id_recorded) record_thread();
  if (!t_lock_stack.empty()) {
    // Locks are not re-entrant: taking one the thread already holds would wait for ever.
    if (std::find(t_lock_stack.begin(), t_lock_stack.end(), id) != t_lock_stack.end()) {
      throw LockOrderError("Lock " + debug_text::quoted(*id) +
                           " taken again by the thread that holds it; current stack: " + stack_list());
    }
    // Only the newest held lock is paired. With A and B held, taking C records (B, C), and the
    // earlier (A, B) links A to C.
    LockId top = t_lock_stack.back();
    auto& g = graph_edges();
    std::lock_guard lg(g.m);
    if (g.poisoned) poisoned_table("LOCK_GRAPH_EDGES");
    if (!g.edges.contains({top, id})) {
      g_searches.fetch_add(1, std::memory_order_relaxed);
      if (reaches(g.edges, id, top)) report_cycle(g, id);
      g.edges.emplace(std::pair{top, id}, t_thread_id);
    }
  }
  // Comes last, so a check that throws leaves the stack as it was.
  t_lock_stack.push_back(id);
}

std::optional<std::string> on_release(LockId id) {
  if (t_lock_stack.empty()) {
    return "Mutex " + debug_text::quoted(*id) + " released with an empty lock stack";
  }
  LockId removed = t_lock_stack.back();
  // The top is removed whichever lock was named. With A and B held, releasing B returns nothing,
  // while releasing A removes B, prints the stack and returns the text about interleaving.
  t_lock_stack.pop_back();
  if (removed == id) return std::nullopt;
  std::string line = "Lock stack: " + stack_list() + " " + *removed + " " + *id + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return std::string("Interleaved Mutex lock/unlock");
}

std::vector<std::pair<std::string, std::string>> recorded_pairs() {
  auto& g = graph_edges();
  std::lock_guard lg(g.m);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [pair, _] : g.edges) out.emplace_back(*pair.first, *pair.second);
  return out;
}

std::uint64_t search_count() { return g_searches.load(std::memory_order_relaxed); }

void forget_recorded_pairs() {
  auto& g = graph_edges();
  std::lock_guard lg(g.m);
  // Clears the pairs only. Ids, thread names, the search count and the poisoned mark stay.
  g.edges.clear();
}

}  // namespace detail

std::string os_thread_name(std::string_view name) {
  // Linux allows 16 bytes for a thread name including the closing zero, and refuses a longer one
  // outright.
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // name[cut] is the first byte left out. With 14 ASCII letters followed by a two-byte character,
  // byte 15 continues that character, so the cut moves back to 14.
  std::size_t cut = kMax;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // Enter the new name with the next lock taken.
  t_thread_id_recorded = false;
  const std::string os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

std::optional<std::string> current_thread_name() { return t_thread_name; }

}  // namespace panelhost::lock_p
