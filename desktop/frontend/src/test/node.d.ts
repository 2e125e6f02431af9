// The little of Node's test runner and assertions that the unit tests use.
declare module "node:test" {
  export function test(name: string, fn: () => void | Promise<void>): void;
  // Timers that move only when the test says so.
  export const mock: {
    timers: { enable(options?: { apis?: string[] }): void; tick(milliseconds: number): void; reset(): void };
  };
}
declare function setImmediate(fn: (value?: unknown) => void): unknown;
declare module "node:assert/strict" {
  interface Assert {
    (value: unknown, message?: string): void;
    equal(actual: unknown, expected: unknown, message?: string): void;
    notEqual(actual: unknown, expected: unknown, message?: string): void;
    deepEqual(actual: unknown, expected: unknown, message?: string): void;
    ok(value: unknown, message?: string): void;
    match(value: string, pattern: RegExp, message?: string): void;
    rejects(p: Promise<unknown>, expected?: unknown): Promise<void>;
  }
  const assert: Assert;
  export default assert;
}
