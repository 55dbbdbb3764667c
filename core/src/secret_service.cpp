/*
 * Reads and stores one secret in the freedesktop Secret Service over a private D-Bus session-bus
 * connection, with the secret encrypted in transit. open runs a fixed sequence: it finds the bus
 * addresses, connects, tracks libdbus's watches, completes the login, sends Hello by hand, makes a
 * first service call (the Collections property) and opens an encrypted session whose key agreement
 * goes to crypto_. Every wait goes through call, await_prompt and wait, which poll the watched
 * descriptors against a deadline and drive libdbus with zero-timeout reads, so no wait is left to
 * libdbus. Signals that arrive while call waits for a reply are kept in held_ for await_prompt.
 * responsive_ turns false once the service or bus can no longer answer, so the destructor sends
 * Close only when a reply can still come.
 */
#include "secret_service.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zantu::core::detail {

namespace {

// The well-known name every service call is addressed to; error_reply and the NameOwnerChanged
// match in await_prompt also key on it.
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// Named in OpenSession; the reply must carry the service's public key as a byte array, which
// crypto_.agree takes.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kContentType = "application/octet-stream";
// store_secret asks ReadAlias for this alias to find the collection a new item goes into.
constexpr const char* kDefaultAlias = "default";
// The first call to the service on each connection, as failures name it.
constexpr const char* kCollectionsStep = "Properties.Get";
// The object path that stands for "none": no prompt needed, no collection.
constexpr std::string_view kNoObject = "/";
// A prompt is waited for in rounds of at most this long.
constexpr std::chrono::milliseconds kPromptRound{1000};
// Signals held back while a reply is awaited; a flood beyond is dropped.
constexpr std::size_t kMaxHeld = 64;

// Whole seconds print as seconds and anything else as milliseconds: 25000 ms gives "25 s", 1500 ms
// gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A DBusError freed on every path.
struct ErrorSlot {
  DBusError e;
  ErrorSlot() { dbus_error_init(&e); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { dbus_error_free(&e); }
  // An unset error has null fields, so both accessors give an empty view and callers can compare
  // or print without a null check.
  [[nodiscard]] std::string_view name() const { return e.name != nullptr ? e.name : ""; }
  [[nodiscard]] std::string_view message() const { return e.message != nullptr ? e.message : ""; }
};

// The deleter for the entry array that dbus_parse_address allocates, so each return from
// usable_bus_addresses frees it.
struct AddressEntriesFree {
  void operator()(DBusAddressEntry** entries) const noexcept { dbus_address_entries_free(entries); }
};

// `value` escaped for a D-Bus address, or nothing when libdbus runs out of
// memory.
std::optional<std::string> escaped(const char* value) {
  // Re-escaping is needed because the value is put back into address syntax, where characters such
  // as ',' or '=' in a raw path would split the entry.
  char* e = dbus_address_escape_value(value);
  if (e == nullptr) return std::nullopt;
  std::string out(e);
  dbus_free(e);
  return out;
}

// DBUS_SESSION_BUS_ADDRESS's usable entries, else the per-user bus socket in
// XDG_RUNTIME_DIR when it is a socket of this user's. Read afresh on every
// call; there is no fallback that starts a bus.
Result<std::vector<std::string>> session_bus_addresses() {
  // An empty variable counts as unset. A set variable with no usable entry fails in
  // usable_bus_addresses and does not fall back to XDG_RUNTIME_DIR.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return usable_bus_addresses(env);
  }
  // Only an absolute directory is taken; a relative one would be resolved against the current
  // directory.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
    const std::string path = std::string(dir) + "/bus";
    struct stat st {};
    // stat follows links. The path must end at a socket owned by the real user id, so a socket
    // owned by another user is not used.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
      auto value = escaped(path.c_str());
      if (!value) return std::unexpected(CoreError::keyring("no memory for the session bus address"));
      // For example, XDG_RUNTIME_DIR=/run/u gives the single address "unix:path=/run/u/bus".
      return std::vector<std::string>{"unix:path=" + *value};
    }
  }
  return std::unexpected(CoreError::keyring(
      "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket"));
}

// --- Building messages. Each returns false when libdbus runs out of memory.

bool append_string(DBusMessageIter& it, const char* s) {
  // append_basic takes the address of the value, so for strings it is given a pointer to the char
  // pointer.
  return dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s) != 0;
}

bool append_path(DBusMessageIter& it, const char* path) {
  return dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path) != 0;
}

bool append_bool(DBusMessageIter& it, bool value) {
  // dbus_bool_t is wider than bool, so the value is converted before its address is taken.
  const dbus_bool_t b = value ? TRUE : FALSE;
  return dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b) != 0;
}

// Opens a container, fills it and closes it; abandons it on failure.
bool append_container(DBusMessageIter& it, int type, const char* signature,
                      const std::function<bool(DBusMessageIter&)>& fill) {
  DBusMessageIter sub;
  // Opening fails only when libdbus runs out of memory; nothing is then open to abandon.
  if (dbus_message_iter_open_container(&it, type, signature, &sub) == 0) return false;
  if (!fill(sub)) {
    // Leaves the message without a half-filled container, so the caller can drop it on the false
    // result.
    dbus_message_iter_abandon_container_if_open(&it, &sub);
    return false;
  }
  return dbus_message_iter_close_container(&it, &sub) != 0;
}

bool append_bytes(DBusMessageIter& it, std::span<const std::uint8_t> bytes) {
  return append_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, [&](DBusMessageIter& array) {
    const std::uint8_t* data = bytes.data();
    // The whole byte run goes in one fixed-array append, with its size narrowed to the int libdbus
    // takes.
    return dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size())) != 0;
  });
}

bool append_paths(DBusMessageIter& it, const std::vector<std::string>& paths) {
  return append_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, [&](DBusMessageIter& array) {
    // all_of stops at the first path that fails to append, and append_container then abandons the
    // array.
    return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return append_path(array, p.c_str()); });
  });
}

// a{ss}
bool append_attributes(DBusMessageIter& it, const SecretServiceAttributes& a) {
  // Copies into std::string because the attribute views need not be NUL-terminated and libdbus
  // takes C strings. SearchItems and CreateItem both use these three pairs, so a stored item is
  // found again by the same search.
  const std::string pairs[3][2] = {{"service", std::string(a.service)},
                                   {"username", std::string(a.username)},
                                   {"target", std::string(a.target)}};
  return append_container(it, DBUS_TYPE_ARRAY, "{ss}", [&](DBusMessageIter& dict) {
    for (const auto& pair : pairs) {
      // Dict entries, like structs, are opened with no signature; their contents come from the
      // appends that follow.
      const bool ok = append_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter& entry) {
        return append_string(entry, pair[0].c_str()) && append_string(entry, pair[1].c_str());
      });
      if (!ok) return false;
    }
    return true;
  });
}

// --- Reading replies. The caller checks the reply's whole signature first,
// so each step here only walks what is known to be there.

std::span<const std::uint8_t> read_bytes(DBusMessageIter& it) {
  DBusMessageIter array;
  // An empty array reports no byte element, so data stays null and len 0, and the span is empty.
  // The span points into the reply and is valid only while that reply lives.
  dbus_message_iter_recurse(&it, &array);
  const std::uint8_t* data = nullptr;
  int len = 0;
  if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_BYTE) {
    dbus_message_iter_get_fixed_array(&array, &data, &len);
  }
  return {data, static_cast<std::size_t>(len)};
}

std::string read_string(DBusMessageIter& it) {
  const char* s = nullptr;
  // Works for both strings and object paths, since libdbus hands out both as char pointers.
  dbus_message_iter_get_basic(&it, &s);
  return s != nullptr ? s : "";
}

std::vector<std::string> read_paths(DBusMessageIter& it) {
  std::vector<std::string> out;
  DBusMessageIter array;
  dbus_message_iter_recurse(&it, &array);
  // The loop ends at the array's end, where the argument type stops being an object path.
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    out.push_back(read_string(array));
    dbus_message_iter_next(&array);
  }
  return out;
}

// Whether the variant at `it` holds a value of `signature`; `value` is set to
// that value.
bool variant_holds(DBusMessageIter& it, std::string_view signature, DBusMessageIter& value) {
  // `value` is positioned inside the variant even when the signature differs; callers use it only
  // on true.
  dbus_message_iter_recurse(&it, &value);
  char* held = dbus_message_iter_get_signature(&value);
  const bool same = held != nullptr && std::string_view(held) == signature;
  dbus_free(held);
  return same;
}

// For example, service "s", username "u", target "t" gives: service "s", username "u", target "t"
// with each value in double quotes.
std::string attribute_summary(const SecretServiceAttributes& a) {
  return "service \"" + std::string(a.service) + "\", username \"" + std::string(a.username) + "\", target \"" +
         std::string(a.target) + '"';
}

CoreError unexpected_reply(std::string_view what) {
  return CoreError::keyring("unexpected reply to " + std::string(what));
}

CoreError error_reply(DBusMessage* reply, const std::string& step) {
  ErrorSlot err;
  dbus_set_error_from_message(&err.e, reply);
  // These two errors mean no process owns the service name, so they get a message that says so
  // instead of the raw error.
  if (err.name() == DBUS_ERROR_SERVICE_UNKNOWN || err.name() == DBUS_ERROR_NAME_HAS_NO_OWNER) {
    return CoreError::keyring("no Secret Service on the session bus (nothing owns " + std::string(kServiceName) + ")");
  }
  // For example, with step "the Secret Service's Unlock" this reads "the Secret Service's Unlock
  // failed: <error name>: <error message>".
  return CoreError::keyring(step + " failed: " + std::string(err.name()) + ": " + std::string(err.message()));
}

}  // namespace

// Keeps only the unix entries a client can connect to and rebuilds each from its parsed values,
// keeping guid, so any other key is dropped. For example, "unix:path=/tmp/b,guid=g;tcp:host=h"
// gives only "unix:path=/tmp/b,guid=g", because the tcp entry's method is skipped.
Result<std::vector<std::string>> usable_bus_addresses(std::string_view address) {
  const std::string text(address);
  DBusAddressEntry** entries = nullptr;
  int num_entries = 0;
  ErrorSlot err;
  // A malformed address fails as a whole, with libdbus's message, before any entry is looked at.
  if (dbus_parse_address(text.c_str(), &entries, &num_entries, &err.e) == 0) {
    return std::unexpected(CoreError::keyring("cannot connect to the D-Bus session bus: " + std::string(err.message())));
  }
  const std::unique_ptr<DBusAddressEntry*, AddressEntriesFree> owned(entries);
  std::vector<std::string> usable;
  for (int i = 0; i < num_entries; ++i) {
    const char* method = dbus_address_entry_get_method(entries[i]);
    if (method == nullptr || std::string_view(method) != "unix") continue;
    const char* path = dbus_address_entry_get_value(entries[i], "path");
    const char* abstract = dbus_address_entry_get_value(entries[i], "abstract");
    // Exactly one of the two, naming something: other unix entries (tmpdir=,
    // dir=, runtime=) are for listening only.
    if ((path == nullptr) == (abstract == nullptr)) continue;
    auto value = escaped(path != nullptr ? path : abstract);
    if (!value) return std::unexpected(CoreError::keyring("no memory for the session bus address"));
    // The prefix follows whichever key was present, so an abstract socket stays abstract.
    std::string one = (path != nullptr ? "unix:path=" : "unix:abstract=") + *value;
    if (const char* guid = dbus_address_entry_get_value(entries[i], "guid"); guid != nullptr) {
      auto guid_value = escaped(guid);
      if (!guid_value) return std::unexpected(CoreError::keyring("no memory for the session bus address"));
      one += ",guid=" + *guid_value;
    }
    usable.push_back(std::move(one));
  }
  // Reached when every entry was skipped, for example an address with only tcp entries.
  if (usable.empty()) {
    return std::unexpected(CoreError::keyring("session bus address has no unix:path= or unix:abstract= entry"));
  }
  return usable;
}

void SecretServiceSession::ConnectionClose::operator()(DBusConnection* c) const noexcept {
  // A private connection must be closed before its last reference goes.
  dbus_connection_close(c);
  // The unref follows the close: the close ends the connection and the unref drops this object's
  // reference.
  dbus_connection_unref(c);
}

void SecretServiceSession::MessageUnref::operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }

SecretServiceSession::SecretServiceSession(Connection connection, int socket, SecretServiceLimits limits,
                                           SessionCrypto crypto) noexcept
    : connection_(std::move(connection)), socket_(socket), limits_(limits), crypto_(std::move(crypto)) {}

bool SecretServiceSession::track_watches() noexcept {
  // nothrow allocation because track_watches is noexcept, so an allocation failure comes back as
  // false. Keeping the list on the heap also keeps the pointer handed to libdbus valid when the
  // session object is moved out of open.
  watches_ = std::unique_ptr<Watches>(new (std::nothrow) Watches);
  if (!watches_) return false;
  // Returning FALSE when push_back throws tells libdbus the watch could not be added, which it
  // treats as running out of memory.
  const auto add = [](DBusWatch* watch, void* data) noexcept -> dbus_bool_t {
    auto& list = static_cast<Watches*>(data)->list;
    try {
      list.push_back(watch);
    } catch (...) {
      return FALSE;
    }
    return TRUE;
  };
  const auto remove = [](DBusWatch* watch, void* data) noexcept {
    auto& list = static_cast<Watches*>(data)->list;
    // Erases every entry for this watch, so a watch removed by libdbus is never polled again.
    list.erase(std::remove(list.begin(), list.end(), watch), list.end());
  };
  // Whether a watch is enabled is read at each wait.
  const auto toggled = [](DBusWatch*, void*) noexcept {};
  // The watch list must be in place before login, because wait reads watches_ on every round.
  return dbus_connection_set_watch_functions(connection_.get(), add, remove, toggled, watches_.get(), nullptr) != 0;
}

SecretServiceSession::~SecretServiceSession() {
  if (!connection_) return;  // moved from
  // Close is sent only while a session exists, the service can still answer and the bus is
  // connected; otherwise the call would wait out the whole reply limit for an answer that cannot
  // come.
  if (!session_path_.empty() && responsive_ && dbus_connection_get_is_connected(connection_.get()) != 0) {
    // Closing the connection ends the session too; closing it first is
    // the polite order. Its outcome changes nothing.
    [[maybe_unused]] auto closed =
        call_service(session_path_.c_str(), kSessionInterface, "Close", [](DBusMessageIter&) { return true; });
  }
  // Closes and drops the connection explicitly here, before the rest of the session object is
  // destroyed.
  connection_.reset();
}

Result<SecretServiceSession> SecretServiceSession::open(SecretServiceLimits limits) {
  // Addresses and the key pair are made before any connection, so a failure there costs no socket.
  auto addresses = session_bus_addresses();
  if (!addresses) return std::unexpected(addresses.error());
  auto crypto = SessionCrypto::generate();
  if (!crypto) return std::unexpected(crypto.error());

  Connection connection;
  std::string refused;
  // Addresses are tried in order and the first that connects is kept. When every one fails, only
  // the last failure's message is reported.
  for (const std::string& address : *addresses) {
    ErrorSlot err;
    // Only opens the socket: libdbus's connect() is the one wait here, and it
    // blocks only while the listening socket's queue is full.
    connection.reset(dbus_connection_open_private(address.c_str(), &err.e));
    if (connection) break;
    refused = err.message();
  }
  if (!connection) return std::unexpected(CoreError::keyring("cannot connect to the D-Bus session bus: " + refused));
  // A bus that goes away must be an ordinary failure of this call, never an
  // exit of the host.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  int socket = -1;
  // The socket is what wait polls when no watch is enabled, so a connection without one cannot be
  // waited on.
  if (dbus_connection_get_socket(connection.get(), &socket) == 0 || socket < 0) {
    return std::unexpected(CoreError::keyring("the D-Bus session bus connection has no socket"));
  }
  SecretServiceSession session(std::move(connection), socket, limits, std::move(*crypto));
  // The watches are tracked before login, whose wait reads them.
  if (!session.track_watches()) return std::unexpected(CoreError::keyring("no memory for the D-Bus connection"));
  if (auto in = session.login(); !in) return std::unexpected(in.error());

  // Registration by hand: dbus_bus_register waits on its own.
  Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
  if (!hello) return std::unexpected(CoreError::keyring("no memory for a D-Bus message"));
  // The bus accepts no other message from a client until Hello is answered, so it goes first,
  // through call and its deadline.
  auto registered = session.call(std::move(hello), "the session bus's Hello");
  if (!registered) return std::unexpected(registered.error());

  // The first message sent to the service. An absent service shows up here through error_reply,
  // and a reply that is not an array of object paths fails as unexpected.
  if (auto known = session.read_collections(); !known) return std::unexpected(known.error());
  if (auto opened = session.open_encrypted_session(); !opened) return std::unexpected(opened.error());
  // The session is moved out; its watch list stays at the same heap address that libdbus holds.
  return session;
}

void SecretServiceSession::pump() noexcept {
  // A zero timeout: libdbus polls without waiting, so no signal can restart
  // a wait of its own.
  dbus_connection_read_write(connection_.get(), 0);
}

// Returns true when a polled descriptor is ready or poll failed with something other than EINTR,
// and false once `until` has passed. At most four enabled watches are polled.
bool SecretServiceSession::wait(Clock::time_point until) const noexcept {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return false;
    // Rounding up means a remainder of 0.2 ms waits 1 ms instead of polling with 0 and spinning
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    // What libdbus waits for: to read the bus's next bytes, and to write only
    // while it holds bytes to send, so the wait neither spins nor misses its
    // own next step. With no watch enabled, a hang-up still ends it.
    std::array<pollfd, 4> fds{};
    nfds_t num_fds = 0;
    for (DBusWatch* watch : watches_->list) {
      if (num_fds == fds.size()) break;
      if (dbus_watch_get_enabled(watch) == 0) continue;
      const unsigned flags = dbus_watch_get_flags(watch);
      const auto events = static_cast<short>(((flags & DBUS_WATCH_READABLE) != 0 ? POLLIN : 0) |
                                             ((flags & DBUS_WATCH_WRITABLE) != 0 ? POLLOUT : 0));
      fds[num_fds++] = pollfd{dbus_watch_get_unix_fd(watch), events, 0};
    }
    // Polls the socket with no events requested; poll still reports a hang-up or an error on it.
    if (num_fds == 0) fds[num_fds++] = pollfd{socket_, 0, 0};
    // The clamp keeps very long limits inside poll's int timeout.
    const int ready = ::poll(fds.data(), num_fds, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    // An interrupted poll goes on with the time left; any other failure is
    // for libdbus's next step to find.
    if (ready < 0 && errno != EINTR) return true;
  }
}

SecretServiceSession::Message SecretServiceSession::next_message() noexcept {
  // Held signals come back oldest first, before anything still in libdbus's queue.
  if (!held_.empty()) {
    Message m = std::move(held_.front());
    held_.erase(held_.begin());
    return m;
  }
  return Message(dbus_connection_pop_message(connection_.get()));
}

// Repeats reading and waiting until the authentication is done, the connection drops or
// limits_.reply runs out, whichever comes first.
Status SecretServiceSession::login() {
  DBusConnection* c = connection_.get();
  const auto deadline = Clock::now() + limits_.reply;
  for (;;) {
    pump();
    if (dbus_connection_get_is_authenticated(c) != 0) return {};
    if (dbus_connection_get_is_connected(c) == 0) {
      return std::unexpected(CoreError::keyring("the D-Bus session bus closed the connection during the login"));
    }
    if (!wait(deadline)) {
      return std::unexpected(
          CoreError::keyring("the D-Bus session bus login did not complete within " + duration_text(limits_.reply)));
    }
  }
}

// Waits only for the reply whose reply serial matches the serial libdbus gave this request. An
// error reply becomes a CoreError, and the whole wait is bounded by limits_.reply from the moment
// of sending.
Result<SecretServiceSession::Message> SecretServiceSession::call(Message request, std::string_view what) {
  DBusConnection* c = connection_.get();
  const std::string step(what);
  const auto deadline = Clock::now() + limits_.reply;
  dbus_uint32_t serial = 0;
  // Queues the message and writes what the socket takes at once.
  if (dbus_connection_send(c, request.get(), &serial) == 0) {
    return std::unexpected(CoreError::keyring("no memory for a D-Bus message"));
  }
  for (;;) {
    pump();
    // Pops only what pump has already read and parsed, so the loop never blocks.
    while (Message m{dbus_connection_pop_message(c)}) {
      const int type = dbus_message_get_type(m.get());
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(m.get()) == serial) {
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return m;
        const auto is = [&](const char* name) { return dbus_message_is_error(m.get(), name) != 0; };
        const bool no_answer = is(DBUS_ERROR_NO_REPLY) || is(DBUS_ERROR_TIMEOUT) || is(DBUS_ERROR_TIMED_OUT);
        // Nothing will answer on this connection: closing it waits no more.
        if (no_answer || is(DBUS_ERROR_SERVICE_UNKNOWN) || is(DBUS_ERROR_NAME_HAS_NO_OWNER)) responsive_ = false;
        if (no_answer) {
          return std::unexpected(CoreError::keyring(step + " got no answer within " + duration_text(limits_.reply)));
        }
        return std::unexpected(error_reply(m.get(), step));
      }
      // A prompt's answer may come before the reply that shows the prompt.
      if (type == DBUS_MESSAGE_TYPE_SIGNAL && held_.size() < kMaxHeld) held_.push_back(std::move(m));
      // Anything else (calls from other clients, late replies to calls given
      // up on) is dropped unanswered.
    }
    if (dbus_connection_get_is_connected(c) == 0) {
      responsive_ = false;
      return std::unexpected(CoreError::keyring("the D-Bus session bus connection closed during " + step));
    }
    // A reply that never came also marks the service unresponsive, for the same reason.
    if (!wait(deadline)) {
      responsive_ = false;
      return std::unexpected(CoreError::keyring(step + " got no answer within " + duration_text(limits_.reply)));
    }
  }
}

// Builds a method call to the service and sends it through call. `what` names the step in
// failures, and the method name is used when it is null: Unlock gives "the Secret Service's
// Unlock".
Result<SecretServiceSession::Message> SecretServiceSession::call_service(
    const char* path, const char* interface, const char* method,
    const std::function<bool(DBusMessageIter&)>& append_args, const char* what) {
  Message request(dbus_message_new_method_call(kServiceName, path, interface, method));
  if (!request) return std::unexpected(CoreError::keyring("no memory for a D-Bus message"));
  DBusMessageIter it;
  dbus_message_iter_init_append(request.get(), &it);
  if (!append_args(it)) return std::unexpected(CoreError::keyring("no memory for a D-Bus message"));
  return call(std::move(request), "the Secret Service's " + std::string(what != nullptr ? what : method));
}

Status SecretServiceSession::read_collections() {
  auto reply = call_service(
      kServicePath, DBUS_INTERFACE_PROPERTIES, "Get",
      [](DBusMessageIter& it) { return append_string(it, kServiceInterface) && append_string(it, "Collections"); },
      kCollectionsStep);
  if (!reply) return std::unexpected(reply.error());
  // The reply's signature is checked before any iterator walks it, as the readers above require.
  if (dbus_message_has_signature(reply->get(), "v") == 0) return std::unexpected(unexpected_reply(kCollectionsStep));
  DBusMessageIter it;
  dbus_message_iter_init(reply->get(), &it);
  DBusMessageIter collections;
  if (!variant_holds(it, "ao", collections)) return std::unexpected(unexpected_reply(kCollectionsStep));
  return {};
}

Status SecretServiceSession::open_encrypted_session() {
  // Sends the algorithm name with this process's public key as a byte array inside a variant, and
  // expects a variant and a session path in return.
  auto reply = call_service(kServicePath, kServiceInterface, "OpenSession", [this](DBusMessageIter& it) {
    return append_string(it, kAlgorithm) && append_container(it, DBUS_TYPE_VARIANT, "ay", [this](DBusMessageIter& v) {
             return append_bytes(v, crypto_.public_key());
           });
  });
  if (!reply) return std::unexpected(reply.error());
  if (dbus_message_has_signature(reply->get(), "vo") == 0) return std::unexpected(unexpected_reply("OpenSession"));
  DBusMessageIter it;
  dbus_message_iter_init(reply->get(), &it);
  DBusMessageIter variant;
  if (!variant_holds(it, "ay", variant)) return std::unexpected(unexpected_reply("OpenSession"));
  const std::span<const std::uint8_t> service_public_key = read_bytes(variant);
  dbus_message_iter_next(&it);
  const std::string path = read_string(it);
  // The sender is the service's unique bus name, which await_prompt uses to accept prompt answers
  // only from this service and to notice it leaving.
  const char* sender = dbus_message_get_sender(reply->get());
  // "/" means no session was made, and a reply without a sender cannot be matched later, so both
  // count as unexpected.
  if (path == kNoObject || sender == nullptr) return std::unexpected(unexpected_reply("OpenSession"));
  service_name_ = sender;
  // Known before the key agreement, so the session is closed whatever follows.
  session_path_ = path;
  return crypto_.agree(service_public_key);
}

// The rule is in force once this returns, because call waits for the bus's reply to AddMatch.
Status SecretServiceSession::add_match(const std::string& rule) {
  Message request(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch"));
  DBusMessageIter it;
  if (request) dbus_message_iter_init_append(request.get(), &it);
  if (!request || !append_string(it, rule.c_str())) return std::unexpected(CoreError::keyring("no memory for a D-Bus message"));
  auto reply = call(std::move(request), "the session bus's AddMatch");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Returns the object paths from the prompt's Completed result. It fails when the prompt is
// dismissed, the service leaves the bus, the connection closes or limits_.prompt runs out.
Result<std::vector<std::string>> SecretServiceSession::await_prompt(const std::string& prompt,
                                                                  std::string_view what) {
  const std::string step(what);
  // The rules go in before the prompt is shown, so its answer cannot slip
  // past; only the service's own name may answer.
  if (auto m = add_match("type='signal',sender='" + service_name_ + "',path='" + prompt + "',interface='" +
                         kPromptInterface + "',member='Completed'");
      !m) {
    return std::unexpected(m.error());
  }
  if (auto m = add_match(std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',path='" + DBUS_PATH_DBUS +
                         "',interface='" + DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kServiceName +
                         "'");
      !m) {
    return std::unexpected(m.error());
  }
  // Only what comes once the prompt is shown can answer it.
  held_.clear();
  auto shown = call_service(prompt.c_str(), kPromptInterface, "Prompt",
                            [](DBusMessageIter& it) { return append_string(it, ""); });
  if (!shown) return std::unexpected(shown.error());

  const auto deadline = Clock::now() + limits_.prompt;
  for (;;) {
    while (Message m = next_message()) {
      const char* sender = dbus_message_get_sender(m.get());
      const char* path = dbus_message_get_path(m.get());
      if (dbus_message_is_signal(m.get(), kPromptInterface, "Completed") != 0 && sender != nullptr &&
          sender == service_name_ && path != nullptr && path == prompt) {
        if (dbus_message_has_signature(m.get(), "bv") == 0) return std::unexpected(unexpected_reply("a prompt"));
        DBusMessageIter it;
        dbus_message_iter_init(m.get(), &it);
        dbus_bool_t dismissed = FALSE;
        dbus_message_iter_get_basic(&it, &dismissed);
        if (dismissed != 0) return std::unexpected(CoreError::keyring(step + " was dismissed"));
        dbus_message_iter_next(&it);
        DBusMessageIter result;
        dbus_message_iter_recurse(&it, &result);
        // An unlock answers with the unlocked objects, a creation with the
        // new item.
        std::vector<std::string> objects;
        // The variant holds one path or an array of paths; any other content gives an empty list,
        // which the callers treat as nothing unlocked.
        if (dbus_message_iter_get_arg_type(&result) == DBUS_TYPE_OBJECT_PATH) {
          objects.push_back(read_string(result));
        } else if (dbus_message_iter_get_arg_type(&result) == DBUS_TYPE_ARRAY &&
                   dbus_message_iter_get_element_type(&result) == DBUS_TYPE_OBJECT_PATH) {
          objects = read_paths(result);
        }
        return objects;
      }
      if (dbus_message_is_signal(m.get(), DBUS_INTERFACE_DBUS, "NameOwnerChanged") != 0 && sender != nullptr &&
          std::string_view(sender) == DBUS_SERVICE_DBUS && dbus_message_has_signature(m.get(), "sss") != 0) {
        DBusMessageIter it;
        dbus_message_iter_init(m.get(), &it);
        const std::string name = read_string(it);
        dbus_message_iter_next(&it);
        const std::string old_owner = read_string(it);
        // The name's old owner is the service this session talks to, so a change means it is gone
        // and no answer will come.
        if (name == kServiceName && old_owner == service_name_) {
          responsive_ = false;
          return std::unexpected(
              CoreError::keyring("the Secret Service left the session bus during the prompt for " + step));
        }
      }
      // Anything else (the bus's NameAcquired, calls from other clients) is
      // dropped unanswered.
    }
    if (dbus_connection_get_is_connected(connection_.get()) == 0) {
      responsive_ = false;
      return std::unexpected(
          CoreError::keyring("the D-Bus session bus connection closed during the prompt for " + step));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      // Take the prompt down; whatever the service answers, this call is over.
      [[maybe_unused]] auto dismissed =
          call_service(prompt.c_str(), kPromptInterface, "Dismiss", [](DBusMessageIter&) { return true; });
      return std::unexpected(
          CoreError::keyring("no answer to the prompt for " + step + " within " + duration_text(limits_.prompt)));
    }
    // Waits in rounds of at most kPromptRound, and the result is not used because each round
    // checks the queue, the connection and the deadline again. For example, a 30 s prompt limit
    // takes up to 30 rounds.
    [[maybe_unused]] const bool ready = wait(std::min(deadline, now + kPromptRound));
    // Reads whatever arrived, so the next round's next_message can see it.
    pump();
  }
}

// Asks the service to unlock one object. The reply lists the objects unlocked at once and a prompt
// path, which is "/" when no prompt is needed.
Status SecretServiceSession::unlock(const std::string& object, std::string_view what) {
  auto reply = call_service(kServicePath, kServiceInterface, "Unlock",
                            [&](DBusMessageIter& it) { return append_paths(it, {object}); });
  if (!reply) return std::unexpected(reply.error());
  if (dbus_message_has_signature(reply->get(), "aoo") == 0) return std::unexpected(unexpected_reply("Unlock"));
  DBusMessageIter it;
  dbus_message_iter_init(reply->get(), &it);
  const std::vector<std::string> unlocked = read_paths(it);
  dbus_message_iter_next(&it);
  const std::string prompt = read_string(it);
  // Unlocked without a prompt; nothing more to do.
  if (std::find(unlocked.begin(), unlocked.end(), object) != unlocked.end()) return {};
  const CoreError still_locked = CoreError::keyring(std::string(what) + " left it locked");
  // Not unlocked and no prompt offered, so there is no way left to unlock it.
  if (prompt == kNoObject) return std::unexpected(still_locked);
  auto answered = await_prompt(prompt, what);
  if (!answered) return std::unexpected(answered.error());
  // The prompt finished without dismissal but did not list the object, so it still counts as
  // locked.
  if (std::find(answered->begin(), answered->end(), object) == answered->end()) return std::unexpected(still_locked);
  return {};
}

// Searches by the three attributes; the reply is one array of unlocked items and one of locked
// items.
Result<SecretBuffer> SecretServiceSession::read_secret(const SecretServiceAttributes& attributes) {
  auto found = call_service(kServicePath, kServiceInterface, "SearchItems",
                            [&](DBusMessageIter& it) { return append_attributes(it, attributes); });
  if (!found) return std::unexpected(found.error());
  if (dbus_message_has_signature(found->get(), "aoao") == 0) return std::unexpected(unexpected_reply("SearchItems"));
  DBusMessageIter it;
  dbus_message_iter_init(found->get(), &it);
  const std::vector<std::string> unlocked = read_paths(it);
  dbus_message_iter_next(&it);
  const std::vector<std::string> locked = read_paths(it);
  const std::size_t num_items = unlocked.size() + locked.size();
  if (num_items == 0) {
    return std::unexpected(CoreError::keyring("no Secret Service item found for " + attribute_summary(attributes)));
  }
  // For example, one unlocked and one locked match gives "2 Secret Service items found for ...;
  // expected exactly one".
  if (num_items > 1) {
    return std::unexpected(CoreError::keyring(std::to_string(num_items) + " Secret Service items found for " +
                                              attribute_summary(attributes) + "; expected exactly one"));
  }
  const std::string item = unlocked.empty() ? locked.front() : unlocked.front();
  // With one item in total, a non-empty locked list means that item is the locked one, so it is
  // unlocked first.
  if (!locked.empty()) {
    if (auto opened = unlock(item, "unlocking the Secret Service item"); !opened) return std::unexpected(opened.error());
  }

  // The secret is asked for under this session, so it comes back encrypted with the agreed key as
  // a struct of session, parameters (the IV), value and content type.
  auto secret = call_service(item.c_str(), kItemInterface, "GetSecret",
                             [this](DBusMessageIter& it) { return append_path(it, session_path_.c_str()); });
  if (!secret) return std::unexpected(secret.error());
  if (dbus_message_has_signature(secret->get(), "(oayays)") == 0) {
    return std::unexpected(unexpected_reply("GetSecret"));
  }
  DBusMessageIter reply_it;
  dbus_message_iter_init(secret->get(), &reply_it);
  DBusMessageIter fields;
  dbus_message_iter_recurse(&reply_it, &fields);
  // Skips the struct's first field, the session path.
  dbus_message_iter_next(&fields);  // the session
  const std::span<const std::uint8_t> iv = read_bytes(fields);
  dbus_message_iter_next(&fields);
  const std::span<const std::uint8_t> ciphertext = read_bytes(fields);
  // The encrypted bytes stay in libdbus's reply, released with it.
  return crypto_.decrypt(iv, ciphertext);
}

// Looks up the default collection, unlocks it, encrypts the secret and creates the item. When the
// service answers with a prompt, it waits for that prompt to finish.
Status SecretServiceSession::store_secret(const SecretServiceAttributes& attributes, std::string_view label,
                                          std::span<const std::uint8_t> secret) {
  auto alias = call_service(kServicePath, kServiceInterface, "ReadAlias",
                            [](DBusMessageIter& it) { return append_string(it, kDefaultAlias); });
  if (!alias) return std::unexpected(alias.error());
  if (dbus_message_has_signature(alias->get(), "o") == 0) return std::unexpected(unexpected_reply("ReadAlias"));
  DBusMessageIter alias_it;
  dbus_message_iter_init(alias->get(), &alias_it);
  const std::string collection = read_string(alias_it);
  if (collection == kNoObject) {
    return std::unexpected(CoreError::keyring("the Secret Service has no collection with the alias \"default\""));
  }
  // The failed status is returned as it is.
  if (auto opened = unlock(collection, "unlocking the Secret Service collection"); !opened) return opened;

  // Encrypted before the message is built, so a failure here sends nothing.
  auto encrypted = crypto_.encrypt(secret);
  if (!encrypted) return std::unexpected(encrypted.error());
  const std::string label_text(label);
  auto created = call_service(collection.c_str(), kCollectionInterface, "CreateItem", [&](DBusMessageIter& it) {
    const bool properties = append_container(it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter& dict) {
      return append_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr,
                              [&](DBusMessageIter& entry) {
                                return append_string(entry, "org.freedesktop.Secret.Item.Label") &&
                                       append_container(entry, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter& v) {
                                         return append_string(v, label_text.c_str());
                                       });
                              }) &&
             append_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter& entry) {
               return append_string(entry, "org.freedesktop.Secret.Item.Attributes") &&
                      append_container(entry, DBUS_TYPE_VARIANT, "a{ss}",
                                       [&](DBusMessageIter& v) { return append_attributes(v, attributes); });
             });
    });
    const bool value = append_container(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter& s) {
      return append_path(s, session_path_.c_str()) && append_bytes(s, encrypted->iv) &&
             append_bytes(s, encrypted->ciphertext) && append_string(s, kContentType);
    });
    // The last argument is CreateItem's replace flag, set so an item with the same attributes is
    // replaced instead of added beside it.
    return properties && value && append_bool(it, true);
  });
  if (!created) return std::unexpected(created.error());
  if (dbus_message_has_signature(created->get(), "oo") == 0) return std::unexpected(unexpected_reply("CreateItem"));
  DBusMessageIter created_it;
  dbus_message_iter_init(created->get(), &created_it);
  // Skips the new item's path; only the prompt path is used.
  dbus_message_iter_next(&created_it);
  const std::string prompt = read_string(created_it);
  // "/" means the item was created without a prompt.
  if (prompt == kNoObject) return {};
  auto answered = await_prompt(prompt, "creating the Secret Service item");
  if (!answered) return std::unexpected(answered.error());
  return {};
}

}  // namespace zantu::core::detail
