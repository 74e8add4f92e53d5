// Live numbers from the engine. A frame carries full values, and for module readings
// after the first frame, run lists of what changed: [n, start, count, values..., ...].
// A run list that does not fit the copy held (none held, another length, runs outside
// it) means the copy is lost; the page then watches the same topics again, which makes
// the next frame send them in full.

import type { Envelope, TelemetryFrame } from './protocol.ts';

/** The values after applying a run list, or null when the list does not fit `previous`. */
export function applyRuns(previous: readonly number[] | undefined, runs: readonly number[]): number[] | null {
  if (!previous || runs.length === 0 || runs[0] !== previous.length) return null;
  const n = previous.length;
  const next = previous.slice();
  let i = 1;
  let end = 0;
  while (i < runs.length) {
    const start = runs[i];
    const count = runs[i + 1];
    if (start === undefined || count === undefined) return null;
    if (!Number.isInteger(start) || !Number.isInteger(count) || count < 1) return null;
    if (start < end || start + count > n || i + 2 + count > runs.length) return null;
    for (let k = 0; k < count; ++k) next[start + k] = runs[i + 2 + k]!;
    end = start + count;
    i += 2 + count;
  }
  return next;
}

export type WatchRequest = (topics: string[]) => Promise<Envelope<{ topics: string[] }>>;

export class Telemetry {
  /** The latest value of every topic, as the engine last sent it or as rebuilt from runs. */
  readonly values = new Map<string, unknown>();
  topics: string[] = [];
  rewatches = 0;
  private rewatchPending = false;
  private readonly listeners = new Set<(telemetry: Telemetry) => void>();

  constructor(private readonly request: WatchRequest) {}

  subscribe(listener: (telemetry: Telemetry) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async watch(topics: string[]): Promise<Envelope<{ topics: string[] }>> {
    this.topics = [...topics];
    for (const topic of [...this.values.keys()]) if (!topics.includes(topic)) this.values.delete(topic);
    const reply = await this.request(this.topics);
    this.rewatchPending = false;
    return reply;
  }

  receive(frame: TelemetryFrame): void {
    if (typeof frame !== 'object' || frame === null) return;
    const values = frame.values ?? {};
    for (const [topic, value] of Object.entries(values)) this.values.set(topic, value);
    let lost = false;
    for (const [topic, runs] of Object.entries(frame.changes ?? {})) {
      const previous = this.values.get(topic);
      const next = Array.isArray(runs) ? applyRuns(Array.isArray(previous) ? previous : undefined, runs) : null;
      if (next) this.values.set(topic, next);
      else lost = true;
    }
    if (lost && !this.rewatchPending) {
      this.rewatchPending = true;
      this.rewatches += 1;
      void this.request(this.topics).then(() => {
        this.rewatchPending = false;
      });
    }
    for (const listener of [...this.listeners]) listener(this);
  }
}
