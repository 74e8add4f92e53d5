// The page's own failures go into the program's log, where a diagnostics report finds them.

export type LogLine = { level: 'error' | 'warning' | 'info'; message: string; category: string };

/** At most this many lines per load, so that a failure in a loop cannot flood the log. */
export const maxLines = 50;

export class PageErrors {
  count = 0;
  readonly recent: string[] = [];

  constructor(private readonly send: (line: LogLine) => void) {}

  report(message: string, level: LogLine['level'] = 'error'): void {
    this.count += 1;
    this.recent.push(message);
    if (this.recent.length > 10) this.recent.shift();
    if (this.count <= maxLines) this.send({ level, message, category: 'page' });
  }

  listen(target: Window): void {
    target.addEventListener('error', (event) => {
      const where = event.filename ? ` (${event.filename}:${event.lineno})` : '';
      this.report(`${event.message}${where}`);
    });
    target.addEventListener('unhandledrejection', (event) => {
      const reason = event.reason instanceof Error ? event.reason.message : String(event.reason);
      this.report(`unhandled rejection: ${reason}`);
    });
  }
}
