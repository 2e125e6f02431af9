/*
 * Carries out the Secrets screen's operations on the shared broker state and the keychain. A
 * request is queued, listed as pending, then denied or answered by a submission, which claims it,
 * stores the value and records an outcome. `state.mutex` guards the broker and is let go around
 * keychain and registry work; `write_mutex` spans a whole change to a stored secret and is taken
 * before `state.mutex`, an order that must hold to rule out deadlock. Since the broker can change
 * whenever `state.mutex` is free, it is tested again after each new locking.
 */
#include "desktop/commands/secrets.h"

#include <unistd.h>

#include <algorithm>

#include "core/secrets/wire.h"

namespace commands::secrets {

namespace {
// A failure whose sentence is the broker's status word, of the kind that word names.
std::unexpected<fault::Error> word(std::string_view w) {
  return std::unexpected(fault::Error(std::string(w), fault::from_code(w)));
}

// The word that refuses the call, or nothing when it may go on. The window is tested first, so
// another window learns only that it is forbidden, not whether storage works.
std::optional<std::string> gate(std::string_view window, ::secrets::State &state) {
  if (window != "main") return std::string("forbidden");
  return ::secrets::available(state);
}
}  // namespace

std::expected<std::vector<::secrets::state::Secret>, fault::Error> secrets_list(
    std::string_view window, ::secrets::State &state, const std::optional<std::string> &project,
    std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
  if (auto w = gate(window, state)) return word(*w);
  if (project && !::secrets::valid_label(*project, 240)) return word("invalid_input");
  // The minimum is taken in 64 bits before the cast, so a huge number cannot wrap to a small one.
  // A limit of 500 gives 50, an absent one 20, and 0 stays 0.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(20), 50));
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset.value_or(0), 200));
  std::lock_guard lock(state.mutex);
  if (!state.broker) return word("storage_unavailable");
  return state.broker->list(project, take, skip);
}

std::expected<std::string, fault::Error> secrets_request(std::string_view window, ::secrets::State &state,
                                                         std::string name, ::secrets::Service provider,
                                                         std::optional<std::string> project,
                                                         const std::function<void()> &changed) {
  if (auto w = gate(window, state)) return word(*w);
  std::expected<std::string, fault::Error> id;
  {
    std::lock_guard lock(state.mutex);
    // A request needs a page to answer it, so it is refused until secrets_ui_ready has set this
    // flag.
    if (!state.ui_ready.load()) return word("ui_unavailable");
    if (!state.broker) return word("storage_unavailable");
    // The request carries this process's own user and process ids, where an agent's would stand.
    id = state.broker->request(std::move(name), provider, "Added from Secrets", std::move(project), ::geteuid(),
                               static_cast<std::int32_t>(::getpid()));
  }
  // Called after the lock is released, so a callback that comes back for the broker does not block
  // on it. A request the broker refused changed nothing and is not announced.
  if (id && changed) changed();
  return id;
}

std::expected<std::string, fault::Error> secrets_pending(std::string_view window, ::secrets::State &state) {
  if (auto w = gate(window, state)) return word(*w);
  // The list is copied under the lock and written as JSON after it, which keeps the lock short. No
  // requests give "[]".
  std::vector<::secrets::state::Pending> list;
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    list = state.broker->pending();
  }
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += ::secrets::pending_json(list[i]);
  }
  return out + "]";
}

std::expected<void, fault::Error> secrets_deny(std::string_view window, ::secrets::State &state, std::string_view id,
                                               const std::function<void()> &changed) {
  // Only the window is tested here, not `gate`: a request can be refused while the availability
  // check would fail, provided a broker exists.
  if (window != "main") return word("forbidden");
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    // A denial the broker rejects returns its own error, and `changed` is not called.
    if (auto r = state.broker->deny(id); !r) return r;
  }
  if (changed) changed();
  return {};
}

}  // namespace commands::secrets

#include <limits>

#include "core/secrets/registry.h"
#include "core/secrets/server.h"

namespace commands::secrets {

namespace {

// At most two operation words, none twice.
std::optional<std::vector<::secrets::Operation>> operations_of(const std::vector<std::string> &words) {
  // An empty list is valid and gives an empty vector; nullopt means refusal.
  if (words.size() > 2) return std::nullopt;
  std::vector<::secrets::Operation> out;
  for (const auto& w : words) {
    auto o = ::secrets::operation_from(w);
    // One unknown or repeated word refuses the whole list, so nothing is dropped silently.
    if (!o || std::find(out.begin(), out.end(), *o) != out.end()) return std::nullopt;
    out.push_back(*o);
  }
  return out;
}

// True when each operation suits the provider. An empty list fits any provider, as all_of holds
// for no elements.
bool fit(const std::vector<::secrets::Operation> &ops, ::secrets::Service p) {
  return std::all_of(ops.begin(), ops.end(), [&](::secrets::Operation o) { return ::secrets::operation_fits(o, p); });
}

// The limit for new secrets only: with 200 stored, the next new one is refused, while replacing
// the value of a stored one still works.
constexpr std::size_t kMaxSecrets = 200;

// The stored secret a pending request names (its name, provider and project), the last of them
// should there be more; the broker's lock is held.
std::optional<::secrets::state::Secret> stored_as(const ::secrets::state::Broker &broker,
                                                  const ::secrets::state::Pending &p) {
  // A copy, not a pointer into the broker's list, so the caller can use it after the lock is
  // released.
  std::optional<::secrets::state::Secret> found;
  for (const auto &s : broker.secrets())
    if (s.name == p.name && s.provider == p.provider && s.project == p.project) found = s;
  return found;
}

// The storing work of a submission, after the checks.
std::expected<void, fault::Error> submit(::secrets::State &state, std::string_view request_id, std::string_view value,
                                         const std::vector<::secrets::Operation> &ops) {
  ::secrets::state::Pending pending;
  // Empty means the submission creates a secret; filled, it replaces the value of this one.
  std::optional<::secrets::state::Secret> existing;
  {
    std::lock_guard lock(state.mutex);
    if (!state.ui_ready.load()) return word("ui_unavailable");
    if (!state.broker) return word("storage_unavailable");
    // Claims the request for this submission. The checks above return before the claim and leave
    // the request as it was; the refusals below must also finish it, or the waiting side would get
    // no outcome.
    auto claimed = state.broker->begin(request_id, "save");
    if (!claimed) return std::unexpected(claimed.error());
    pending = std::move(*claimed);
    // The provider is known only from the claimed request, so the operations are matched against
    // it here and not in secrets_submit.
    if (!fit(ops, pending.provider)) {
      state.broker->finish(request_id, ::secrets::Response::code("invalid_input"));
      return word("invalid_input");
    }
    existing = stored_as(*state.broker, pending);
    if (!existing && state.broker->secrets().size() >= kMaxSecrets) {
      state.broker->finish(request_id, ::secrets::Response::code("storage_unavailable"));
      return word("busy");
    }
  }
  // Takes `state.mutex` itself, so it must be called with that lock free, as it is after `work`
  // has returned.
  auto finish = [&](::secrets::Response outcome) {
    std::lock_guard lock(state.mutex);
    if (state.broker) state.broker->finish(request_id, std::move(outcome));
  };
  auto work = [&]() -> std::expected<std::string, fault::Error> {
    // The write lock is held through the item write, so a concurrent deletion of the same secret
    // either runs before (and the record is found gone) or after (and removes this item too).
    std::lock_guard write(state.write_mutex);
    // Another submission for the same name may have created the secret since the look-up above:
    // its value is replaced then, so that one name never becomes two secrets.
    if (!existing) {
      std::lock_guard lock(state.mutex);
      if (!state.broker) return word("storage_unavailable");
      existing = stored_as(*state.broker, pending);
    }
    ::secrets::state::Secret record;
    // A replacement first opens the stored item, because the version to continue from is the
    // sealed one, not the one in the record.
    if (existing) {
      auto data = ::secrets::keychain::read(existing->id);
      if (!data) return word(data.error());
      // The read succeeded but found no item, although a record names it.
      if (!*data) return word("storage_unavailable");
      auto sealed = ::secrets::registry::credential(*existing, **data, std::nullopt);
      ::secrets::keychain::wipe(**data);
      if (!sealed) return word(sealed.error());
      // Adding one to the largest version would wrap to 0, so the change is refused. Otherwise
      // version 4 becomes 5.
      if (sealed->version == std::numeric_limits<std::uint64_t>::max()) return word("storage_unavailable");
      record = *existing;
      record.version = sealed->version + 1;
    } else {
      auto id = ::secrets::state::new_id();
      if (!id) return word("storage_unavailable");
      record = ::secrets::state::Secret{*id, pending.name, pending.provider, pending.project, 1};
    }
    // The envelope holds the value in plain form, so it is wiped right after the write, before the
    // result is looked at.
    std::string env = ::secrets::registry::envelope(record, value, ops);
    auto written = ::secrets::keychain::write(record.id, env);
    ::secrets::keychain::wipe(env);
    if (!written) return word(written.error());
    // A new secret is written as item, then registry, then broker list. A step that fails before
    // the registry is saved removes the item again, so no item is left without a record.
    if (!existing) {
      std::vector<::secrets::state::Secret> list;
      {
        std::lock_guard lock(state.mutex);
        // The limit is tested again because `state.mutex` was free since the first test and the
        // list may have grown.
        if (!state.broker || state.broker->secrets().size() >= kMaxSecrets) {
          (void)::secrets::keychain::remove(record.id);
          return word(state.broker ? "busy" : "storage_unavailable");
        }
        list = state.broker->secrets();
      }
      list.push_back(record);
      // Saved from a copy with `state.mutex` free; the write lock keeps the other changes made
      // here from coming between the copy and the save.
      if (!::secrets::registry::save(list)) {
        (void)::secrets::keychain::remove(record.id);
        return word("storage_unavailable");
      }
      std::lock_guard lock(state.mutex);
      if (!state.broker) return word("storage_unavailable");
      state.broker->secrets().push_back(record);
    } else {
      std::lock_guard lock(state.mutex);
      auto* list = state.broker ? &state.broker->secrets() : nullptr;
      // Looked up again by id: a position found before the lock was released could have moved or
      // gone.
      auto it = list ? std::find_if(list->begin(), list->end(),
                                    [&](const ::secrets::state::Secret &s) { return s.id == record.id; })
                     : decltype(list->begin()){};
      if (!list || it == list->end()) {
        (void)::secrets::keychain::remove(record.id);
        return word("not_found");
      }
      *it = record;
    }
    return record.id;
  };
  auto id = work();
  // The request's recorded outcome is storage_unavailable whatever went wrong; the caller gets the
  // precise word.
  if (!id) {
    finish(::secrets::Response::code("storage_unavailable"));
    return std::unexpected(id.error());
  }
  ::secrets::Response saved = ::secrets::Response::code("saved");
  saved.result = "{\"secret_id\":\"" + *id + "\"}";
  finish(std::move(saved));
  return {};
}

}  // namespace

std::expected<void, fault::Error> secrets_submit(std::string_view window, ::secrets::State &state,
                                                 std::string_view request_id, std::string &value,
                                                 const std::vector<std::string> &allowed,
                                                 const std::function<void()> &changed) {
  // Wipes the caller's own string, through the reference, on each way out: early refusals, success
  // and exceptions.
  struct Wipe {
    std::string& v;
    ~Wipe() { ::secrets::keychain::wipe(v); }
  } wipe{value};
  if (auto w = gate(window, state)) return word(*w);
  if (!::secrets::valid_label(value, 8192)) return word("invalid_input");
  auto ops = operations_of(allowed);
  if (!ops) return word("invalid_input");
  // Preset to a failure, so an exception thrown by the work leaves this result in place and is not
  // passed on to the caller.
  std::expected<void, fault::Error> done = word("storage_unavailable");
  try {
    done = submit(state, request_id, value, *ops);
  } catch (...) {
  }
  // Also called after a failure, since a claimed request may have been finished by then. The
  // refusals above come before any work and do not reach it.
  if (changed) changed();
  return done;
}

std::expected<void, fault::Error> secrets_permissions(std::string_view window, ::secrets::State &state,
                                                      std::string_view secret_id,
                                                      const std::vector<std::string> &allowed,
                                                      const std::function<void()> &changed) {
  if (auto w = gate(window, state)) return word(*w);
  auto ops = operations_of(allowed);
  if (!ops) return word("invalid_input");
  // Held from the read to the end, so a submission cannot store a new value in between and have it
  // overwritten with the old one.
  std::lock_guard write(state.write_mutex);
  ::secrets::state::Secret record;
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    auto& list = state.broker->secrets();
    auto it =
        std::find_if(list.begin(), list.end(), [&](const ::secrets::state::Secret &s) { return s.id == secret_id; });
    if (it == list.end()) return word("not_found");
    record = *it;
  }
  // Needs the record's provider, so it can only follow the look-up.
  if (!fit(*ops, record.provider)) return word("invalid_input");
  auto data = ::secrets::keychain::read(record.id);
  if (!data) return word(data.error());
  if (!*data) return word("storage_unavailable");
  auto sealed = ::secrets::registry::credential(record, **data, std::nullopt);
  ::secrets::keychain::wipe(**data);
  if (!sealed) return word(sealed.error());
  if (sealed->version == std::numeric_limits<std::uint64_t>::max()) return word("storage_unavailable");
  record.version = sealed->version + 1;
  // The same value is sealed again with the new operations. The version rises here too, although
  // the value stays.
  std::string env = ::secrets::registry::envelope(record, sealed->value, *ops);
  auto written = ::secrets::keychain::write(record.id, env);
  ::secrets::keychain::wipe(env);
  if (!written) return word(written.error());
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    auto& list = state.broker->secrets();
    auto it =
        std::find_if(list.begin(), list.end(), [&](const ::secrets::state::Secret &s) { return s.id == record.id; });
    if (it == list.end()) return word("not_found");
    *it = record;
  }
  if (changed) changed();
  return {};
}

std::expected<void, fault::Error> secrets_delete(std::string_view window, ::secrets::State &state,
                                                 std::string_view secret_id, const std::function<void()> &changed) {
  if (auto w = gate(window, state)) return word(*w);
  std::lock_guard write(state.write_mutex);
  // `all` is the list to restore if the item cannot be removed, `kept` the list without the
  // secret.
  std::vector<::secrets::state::Secret> all, kept;
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    all = state.broker->secrets();
  }
  if (!::secrets::valid_id(secret_id) ||
      std::none_of(all.begin(), all.end(), [&](const ::secrets::state::Secret &s) { return s.id == secret_id; }))
    return word("not_found");
  for (const auto& s : all)
    if (s.id != secret_id) kept.push_back(s);
  // The registry goes first: if this save fails, the item is untouched and the secret is still
  // whole.
  if (!::secrets::registry::save(kept)) return word("storage_unavailable");
  if (!::secrets::keychain::remove(secret_id)) {
    (void)::secrets::registry::save(all);
    return word("storage_unavailable");
  }
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return word("storage_unavailable");
    // The broker forgets the secret last, so a failure above leaves it listed and usable in
    // memory.
    state.broker->revoke(secret_id);
  }
  if (changed) changed();
  return {};
}

// Takes no lock itself; the look-up is handed the whole state. Only the returned details are
// written as JSON.
std::expected<std::string, fault::Error> secrets_info(std::string_view window, ::secrets::State &state,
                                                      std::string_view secret_id) {
  if (auto w = gate(window, state)) return word(*w);
  auto info = ::secrets::server::info(state, secret_id);
  if (!info) return word(info.error());
  return ::secrets::info_json(*info);
}

}  // namespace commands::secrets
