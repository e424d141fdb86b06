/** The shell's invoke function, placed into the page before its own scripts. */
export interface ShellInternals {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __SHELL_INTERNALS__?: ShellInternals;
  }
}

/**
 * The page's only way to native code: the promise resolves with the command's
 * success text and rejects with its error text.
 */
export function invokeCommand(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<unknown> {
  return window.__SHELL_INTERNALS__!.invoke(cmd, args, options);
}
