#pragma once
// The command channel of the front end: one table of the command names, matched exactly and in order, each
// name filled by whoever builds that command. A call is a name, a JSON arguments object, the calling window's
// label and an answer callback, so the dispatcher runs the same under the web view and in tests.
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "app/commands/command_args.hpp"
#include "runtime/result.hpp"

namespace orvane::runtime {
class Runtime;
}
namespace orvane::core {
class EventSink;
}

namespace orvane::app {

// Answers keep the declared key order of the records they carry; an object built from `nlohmann::json`
// converts implicitly and keeps its ascending order.
using Answer = runtime::Result<nlohmann::ordered_json, std::string>;
using AnswerFn = std::function<void(Answer)>;

enum class Runs { inline_body, task };

struct CommandSpec {
  std::string_view name;
  Runs runs;
};

// Every command of the front end, in the order a call's name is compared with them.
inline constexpr auto kCommands = std::to_array<CommandSpec>({
    {"connect_broker", Runs::task},
    {"disconnect_broker", Runs::task},
    {"switch_account", Runs::task},
    {"get_trading_state", Runs::task},
    {"place_order", Runs::task},
    {"cancel_order", Runs::task},
    {"close_position", Runs::task},
    {"close_symbol_position", Runs::task},
    {"search_symbol", Runs::task},
    {"subscribe_quotes", Runs::task},
    {"refresh", Runs::task},
    {"get_hotkeys", Runs::task},
    {"get_short_locate_destinations", Runs::task},
    {"get_short_locate_requests", Runs::task},
    {"request_short_locate", Runs::task},
    {"accept_short_locate", Runs::task},
    {"decline_short_locate", Runs::task},
    {"get_session_orders", Runs::task},
    {"diag_log", Runs::task},
    {"connect_l1", Runs::task},
    {"connect_l2", Runs::task},
    {"disconnect_l2", Runs::task},
    {"set_l2_depth", Runs::task},
    {"toggle_depth_off", Runs::task},
    {"toggle_depth_on", Runs::task},
    {"get_config", Runs::task},
    {"save_config", Runs::task},
    {"get_l2_settings", Runs::task},
    {"save_l2_settings", Runs::task},
    {"get_version", Runs::inline_body},
    {"connect_symbol", Runs::task},
    {"close_window", Runs::task},
    {"save_theme", Runs::task},
    {"get_ui_settings", Runs::task},
    {"get_order_settings", Runs::task},
    {"save_order_settings", Runs::task},
    {"save_hotkeys", Runs::task},
    {"open_detached_panel", Runs::inline_body},
    {"close_detached_panel", Runs::inline_body},
    {"open_locator_panel", Runs::inline_body},
    {"close_locator_panel", Runs::inline_body},
    {"toggle_debug", Runs::inline_body},
    {"get_l2_status", Runs::task},
});

// The answer side of one call. It forwards the first answer only; one dropped unanswered (a task cancelled at
// shutdown, a body that forgot) answers an error, so no page call waits forever.
class Reply {
 public:
  Reply(std::string_view command, AnswerFn fn) : command_(command), fn_(std::move(fn)) {}
  Reply(Reply&& other) noexcept : command_(other.command_), fn_(std::exchange(other.fn_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void operator()(Answer answer);
  bool answered() const { return !fn_; }

 private:
  std::string_view command_;
  AnswerFn fn_;
};

// Values the shell hands to commands by type (the shared application state, the desktop handle), registered
// once by the setup hook. Shared so that running tasks keep it alive.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// What a body knows of its call besides the arguments.
class CommandContext {
 public:
  CommandContext(std::string_view command, std::string window_label, std::shared_ptr<const ManagedState> state)
      : command_(command), window_label_(std::move(window_label)), state_(std::move(state)) {}

  std::string_view command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return state_->get<T>();
  }
  // The managed value, or the error text a command answers when the setup hook has not registered it.
  template <class T>
  runtime::Result<std::shared_ptr<T>, std::string> require_state() const {
    if (auto value = state<T>()) return value;
    return runtime::unexpected(std::string("state not managed for command `") + std::string(command_) + "`");
  }

 private:
  std::string_view command_;  // points into kCommands
  std::string window_label_;
  std::shared_ptr<const ManagedState> state_;
};

// The argument keys of a command, in the body's parameter order: Keys{"symbol", "depth"}.
template <std::size_t N>
struct Keys {
  std::array<std::string_view, N> names;
};
template <class... S>
Keys(S...) -> Keys<sizeof...(S)>;
Keys()->Keys<0>;

class Dispatcher {
 public:
  // A registered command: takes the call and answers through the reply. An inline handler runs on the
  // calling thread before invoke returns; a task handler must only start its task and return.
  using Handler = std::function<void(CommandContext, nlohmann::json args, Reply reply)>;

  // Without a runtime only inline commands can be registered (tests of the window layer).
  Dispatcher();
  explicit Dispatcher(runtime::Runtime& runtime);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Matches the name exactly and case-sensitively, in table order. Every call is answered, exactly once:
  // an unknown or not yet registered name at once with "command {} not found", an inline command before this
  // returns, a task command later from a runtime worker thread. Returns whether a registered command took it.
  bool invoke(std::string_view command, nlohmann::json args, std::string window_label, AnswerFn answer);

  // Registration happens during start-up, before the first call. The name must be in kCommands with the same
  // way of running, and registered once.
  runtime::Result<void, std::string> register_command(std::string_view name, Runs runs, Handler handler);

  // An inline command with typed arguments: body(Needs..., Args...), where the needs are what the body asks for
  // by type (see detail::Need) and the N arguments come converted from the keys. It returns Result<T,
  // std::string>, an Answer, a value that converts to JSON, or nothing (null).
  template <std::size_t N, class F>
  runtime::Result<void, std::string> add_inline(std::string_view name, Keys<N> keys, F body);
  // The same, with the values a registrar provides to the body's needs.
  template <std::size_t N, class F>
  runtime::Result<void, std::string> add_inline(std::string_view name, Keys<N> keys, F body,
                                                std::shared_ptr<const ManagedState> provided);

  template <class T>
  void manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return state_->get<T>();
  }

  // The runtime task commands run on; null for a dispatcher built without one.
  runtime::Runtime* runtime() const { return runtime_; }
  bool is_registered(std::string_view name) const;

 private:
  runtime::Runtime* runtime_ = nullptr;
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::array<Handler, kCommands.size()> handlers_;
};

std::string command_not_found(std::string_view command);

// Where a command's events go: the managed EventSink when one is registered (tests), else the desktop.
runtime::Result<std::shared_ptr<core::EventSink>, std::string> event_sink_of(const CommandContext& ctx);

namespace detail {
std::string body_failed(std::string_view command, const std::exception& e);
}

namespace detail {

template <class T>
struct MemberSignature;
template <class C, class R, class... A>
struct MemberSignature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct MemberSignature<R (C::*)(A...)> {
  using type = R(A...);
};
template <class Sig>
struct SignatureTraits;
template <class R, class... A>
struct SignatureTraits<R(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
// A lambda, a function object or a plain function.
template <class F>
struct BodyTraits : SignatureTraits<typename MemberSignature<decltype(&F::operator())>::type> {};
template <class R, class... A>
struct BodyTraits<R (*)(A...)> : SignatureTraits<R(A...)> {};

// A body's leading parameters are what it needs, each asked for by type: `const CommandContext&` (the call),
// `core::EventSink&` (event_sink_of), and any other `T&` or `std::shared_ptr<T>`: the value the registrar
// provided for T, else the managed state's ("state not managed for command `{}`" when neither has one). The
// body's last N parameters are its arguments, one per key.
template <class P>
struct Need {
  using type = std::remove_cvref_t<P>;
  static constexpr bool shared = false;
};
template <class T>
struct Need<std::shared_ptr<T>> {
  using type = std::remove_const_t<T>;
  static constexpr bool shared = true;
};
template <class P>
using need_t = typename Need<std::remove_cvref_t<P>>::type;

template <class T>
runtime::Result<std::shared_ptr<T>, std::string> resolve_need(const ManagedState& provided, const CommandContext& ctx) {
  if constexpr (std::is_same_v<T, CommandContext>) {
    return std::make_shared<CommandContext>(ctx);
  } else if constexpr (std::is_same_v<T, core::EventSink>) {
    return event_sink_of(ctx);
  } else {
    if (auto value = provided.get<T>()) return value;
    return ctx.require_state<T>();
  }
}

template <class Params>
struct Needs;
template <class... P>
struct Needs<std::tuple<P...>> {
  using values = std::tuple<std::shared_ptr<need_t<P>>...>;
  // In parameter order, stopping at the first that is missing.
  static runtime::Result<values, std::string> resolve(const ManagedState& provided, const CommandContext& ctx) {
    values out;
    std::string error;
    auto one = [&]<class T>(std::shared_ptr<T>& slot) {
      if (!error.empty()) return;
      auto value = resolve_need<T>(provided, ctx);
      if (value) {
        slot = std::move(*value);
      } else {
        error = std::move(value).error();
      }
    };
    std::apply([&](auto&... slot) { (one(slot), ...); }, out);
    (void)one;
    if (!error.empty()) return runtime::unexpected(std::move(error));
    return out;
  }
};

template <class P, class T>
decltype(auto) pass_need(const std::shared_ptr<T>& value) {
  if constexpr (Need<std::remove_cvref_t<P>>::shared) {
    return value;
  } else {
    return (*value);
  }
}

// A body's parameters split into its needs and its N arguments.
template <class F, std::size_t N>
struct CommandSignature {
  using params = typename BodyTraits<F>::params;
  using result = typename BodyTraits<F>::result;
  static constexpr std::size_t total = std::tuple_size_v<params>;
  static_assert(total >= N, "one body parameter per argument key, after what the body needs");
  static constexpr std::size_t need_count = total - N;
  template <std::size_t... I>
  static auto need_params(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I, params>...>;
  template <std::size_t... I>
  static auto arg_types(std::index_sequence<I...>)
      -> std::tuple<std::decay_t<std::tuple_element_t<need_count + I, params>>...>;
  using needs = decltype(need_params(std::make_index_sequence<need_count>{}));
  using args = decltype(arg_types(std::make_index_sequence<N>{}));
};

template <class Sig, class F, class NeedValues, class Args, std::size_t... I, std::size_t... J>
decltype(auto) call_body(const F& body, const NeedValues& needs, Args& args, std::index_sequence<I...>,
                         std::index_sequence<J...>) {
  return body(pass_need<std::tuple_element_t<I, typename Sig::needs>>(std::get<I>(needs))...,
              std::move(std::get<J>(args))...);
}
template <class Sig, class F, class NeedValues, class Args>
decltype(auto) call_body(const F& body, const NeedValues& needs, Args& args) {
  return call_body<Sig>(body, needs, args, std::make_index_sequence<Sig::need_count>{},
                        std::make_index_sequence<std::tuple_size_v<Args>>{});
}

// Converts the arguments in parameter order and stops at the first that fails.
template <class Tuple, std::size_t N, std::size_t... I>
runtime::Result<Tuple, std::string> read_args(std::string_view command, const nlohmann::json& args, const Keys<N>& keys,
                                              std::index_sequence<I...>) {
  static_assert(sizeof...(I) == N, "one key per body argument");
  Tuple out;
  std::string error;
  auto one = [&](auto& slot, std::string_view key) {
    if (!error.empty()) return;
    auto value = read_arg<std::decay_t<decltype(slot)>>(command, args, key);
    if (value) {
      slot = std::move(*value);
    } else {
      error = std::move(value).error();
    }
  };
  (one(std::get<I>(out), keys.names[I]), ...);
  (void)one;  // a command without arguments
  if (!error.empty()) return runtime::unexpected(std::move(error));
  return out;
}

template <class T>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<runtime::Result<V, std::string>> : std::true_type {};

template <class R>
Answer to_answer(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Answer>) {
    return std::forward<R>(result);
  } else if constexpr (IsResult<T>::value) {
    using V = typename T::value_type;
    if (!result) return runtime::unexpected(std::forward<R>(result).error());
    if constexpr (std::is_void_v<V>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return nlohmann::ordered_json(std::forward<R>(result).value());
    }
  } else {
    return nlohmann::ordered_json(std::forward<R>(result));
  }
}

// The arguments first, then the needs: each stops at its first failure, which is the answer.
template <class Sig, std::size_t N>
runtime::Result<std::pair<typename Needs<typename Sig::needs>::values, typename Sig::args>, std::string> prepare_call(
    const ManagedState& provided, const CommandContext& ctx, const nlohmann::json& args, const Keys<N>& keys) {
  auto converted = read_args<typename Sig::args>(ctx.command(), args, keys, std::make_index_sequence<N>{});
  if (!converted) return runtime::unexpected(std::move(converted).error());
  auto needs = Needs<typename Sig::needs>::resolve(provided, ctx);
  if (!needs) return runtime::unexpected(std::move(needs).error());
  return std::pair(std::move(*needs), std::move(*converted));
}

// Runs a typed body on a converted call and answers it.
template <class F, std::size_t N>
void run_typed(const F& body, const ManagedState& provided, const CommandContext& ctx, const nlohmann::json& args,
               const Keys<N>& keys, Reply& reply) {
  using Sig = CommandSignature<F, N>;
  auto call = prepare_call<Sig>(provided, ctx, args, keys);
  if (!call) return reply(runtime::unexpected(std::move(call).error()));
  // A library exception escaping a body would leave the page's call hanging; its text becomes the answer.
  try {
    if constexpr (std::is_void_v<typename Sig::result>) {
      call_body<Sig>(body, call->first, call->second);
      reply(nlohmann::ordered_json(nullptr));
    } else {
      reply(to_answer(call_body<Sig>(body, call->first, call->second)));
    }
  } catch (const std::exception& e) {
    reply(runtime::unexpected(body_failed(ctx.command(), e)));
  }
}

}  // namespace detail

template <std::size_t N, class F>
runtime::Result<void, std::string> Dispatcher::add_inline(std::string_view name, Keys<N> keys, F body) {
  return add_inline(name, keys, std::move(body), std::make_shared<const ManagedState>());
}

template <std::size_t N, class F>
runtime::Result<void, std::string> Dispatcher::add_inline(std::string_view name, Keys<N> keys, F body,
                                                          std::shared_ptr<const ManagedState> provided) {
  return register_command(name, Runs::inline_body,
                          [body = std::move(body), keys, provided = std::move(provided)](
                              CommandContext ctx, nlohmann::json args, Reply reply) {
                            detail::run_typed(body, *provided, ctx, args, keys, reply);
                          });
}

}  // namespace orvane::app
