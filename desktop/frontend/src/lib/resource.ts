// One command's answer kept as state: loading, the data, or the command's error text. A reload
// keeps showing the last data until the new answer arrives; when loads overlap, the last one
// started decides, so an older, slower answer never overwrites a newer one. A failure that comes
// with what the command could still read shows that beside the error.
import { signal, type ReadonlySignal } from "@preact/signals";
import { CallError, errorCode, errorText } from "../api/client";

export interface ResourceState<T> {
  loading: boolean;
  data?: T;
  error?: string;
  // The failure's kind, set with `error`.
  code?: string;
}

export interface Resource<T, A extends unknown[] = []> {
  readonly state: ReadonlySignal<ResourceState<T>>;
  load(...args: A): Promise<T | undefined>;
  // Sets the data directly, as when another command's reply carries it.
  set(data: T): void;
}

export function resource<T, A extends unknown[] = []>(fetch: (...args: A) => Promise<T>): Resource<T, A> {
  const state = signal<ResourceState<T>>({ loading: false });
  let seq = 0;
  return {
    state,
    async load(...args: A) {
      const mine = ++seq;
      state.value = { ...state.value, loading: true };
      try {
        const data = await fetch(...args);
        if (mine === seq) state.value = { loading: false, data };
        return data;
      } catch (e) {
        // What the command could still read replaces the last data; without it the last data stays.
        const partial = e instanceof CallError && e.partial !== undefined ? (e.partial as T) : state.value.data;
        if (mine === seq) state.value = { loading: false, data: partial, error: errorText(e), code: errorCode(e) };
        return undefined;
      }
    },
    set(data: T) {
      ++seq;
      state.value = { loading: false, data };
    },
  };
}
