// The script every top-level page of ours receives before its own scripts: `tamberly.invoke`,
// `tamberly.listen` and `tamberly.Channel`. Sub-frames never get it. "@TOKEN@" is replaced by a
// per-view secret that the shell's replies and events address, so nothing but this script can
// receive them, and that the calls carry, so the shell knows they come from the main frame.
// Arguments travel as JSON: byte arrays (typed arrays, array buffers) as arrays of numbers, and a
// channel as {"channel": id} with a mark that tells the shell it is one.
#pragma once
#include <string_view>

namespace shell {

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const token = "@TOKEN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tamberly;
  if (!handler) return;
  let seq = 0;
  let channelSeq = 0;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  const bytes = (key, value) => {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return value;
  };
  // A string may hold half of a surrogate pair (a text cut inside a character), which the
  // stringified message keeps as an escape that the shell's JSON reader refuses, so the call would
  // go unanswered: each such escape becomes U+FFFD, as broken UTF-8 does. Escaped backslashes are
  // matched first, so that a text holding a backslash before "ud800" stays as it is.
  const wellFormed = (text) => text.replace(/\\(\\|ud[89a-f][0-9a-f]{2})/g, (m, e) => (e === "\\" ? m : "\\ufffd"));
  const post = (msg) => handler.postMessage(wellFormed(JSON.stringify(msg, bytes)));
  class Channel {
    constructor(onmessage) {
      this.id = ++channelSeq;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return { channel: this.id, tamberlyChannel: true }; }
    // The page is done with the channel: what the shell still sends on it goes nowhere, and
    // the handler, with everything it holds, is no longer reachable from here.
    close() {
      channels.delete(this.id);
      this.onmessage = () => {};
    }
  }
  const hook = Object.freeze({
    reply(id, ok, value, code, partial) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(p.coded ? { error: value, code: code || "error", partial: partial === undefined ? null : partial } : value);
    },
    event(name, payload) {
      for (const fn of [...(listeners.get(name) || [])]) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
    channel(id, message) {
      const ch = channels.get(id);
      if (ch) { try { ch.onmessage(message); } catch (e) { console.error(e); } }
    },
  });
  Object.defineProperty(window, "__tamberly_" + token, { value: hook });
  const send = (name, args, coded) => new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject, coded });
    try {
      post({ token, id, name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      pending.delete(id);
      reject(coded ? { error: String(e), code: "error" } : String(e));
    }
  });
  const api = Object.freeze({
    // Rejects with the failure's text.
    invoke(name, args) { return send(name, args, false); },
    // Rejects with {error, code, partial}: the failure's text, its kind and what the command
    // could still read (null for none).
    invokeCoded(name, args) { return send(name, args, true); },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => { const s = listeners.get(event); if (s) s.delete(fn); };
    },
    Channel,
  });
  Object.defineProperty(window, "tamberly", { value: api });
})();)JS";

}  // namespace shell
