// Live numbers from the engine. A frame carries full values, and for module readings
// after the first frame, run lists of what changed: [n, start, count, values..., ...].
// A run list that does not fit the copy held (none held, another length, runs outside
// it) means the copy is lost; the page then watches the same topics again, which makes
// the next frame send them in full.
//
// Frames come thirty times a second while anything moves: each is read once, into the
// arrays already held for its topics, so a frame leaves nothing behind to collect, and a
// topic's revision says whether its numbers changed at all.

import type { Envelope, TelemetryFrame } from './protocol.ts';

/** Whether a run list fits `previous`: its length, and runs in order inside it. */
function runsFit(previous: readonly number[] | undefined, runs: readonly number[]): previous is readonly number[] {
  if (!previous || runs.length === 0 || runs[0] !== previous.length) return false;
  const n = previous.length;
  let i = 1;
  let end = 0;
  while (i < runs.length) {
    const start = runs[i];
    const count = runs[i + 1];
    if (start === undefined || count === undefined) return false;
    if (!Number.isInteger(start) || !Number.isInteger(count) || count < 1) return false;
    if (start < end || start + count > n || i + 2 + count > runs.length) return false;
    end = start + count;
    i += 2 + count;
  }
  return true;
}

/** Writes a fitting run list into `values`; whether any value changed. */
function writeRuns(values: number[], runs: readonly number[]): boolean {
  let changed = false;
  let i = 1;
  while (i < runs.length) {
    const start = runs[i]!;
    const count = runs[i + 1]!;
    for (let k = 0; k < count; ++k) {
      const value = runs[i + 2 + k]!;
      if (!Object.is(values[start + k], value)) {
        values[start + k] = value;
        changed = true;
      }
    }
    i += 2 + count;
  }
  return changed;
}

/** The values after applying a run list, or null when the list does not fit `previous`. */
export function applyRuns(previous: readonly number[] | undefined, runs: readonly number[]): number[] | null {
  if (!runsFit(previous, runs)) return null;
  const next = previous.slice();
  writeRuns(next, runs);
  return next;
}

/** Copies `value` over `held` when both are arrays of one length; whether that worked, and
 * whether anything changed, in one answer: null when it could not be copied in place. */
function copyInto(held: unknown, value: unknown): boolean | null {
  if (!Array.isArray(held) || !Array.isArray(value) || held.length !== value.length) return null;
  let changed = false;
  for (let i = 0; i < value.length; ++i)
    if (!Object.is(held[i], value[i])) {
      held[i] = value[i];
      changed = true;
    }
  return changed;
}

export type WatchRequest = (topics: string[]) => Promise<Envelope<{ topics: string[] }>>;

export class Telemetry {
  /** The latest value of every topic, as the engine last sent it or as rebuilt from runs.
   * A topic's array is kept and written over while its length stays: read it when drawing,
   * and keep its revision, not the array, to know later whether it changed. */
  readonly values = new Map<string, unknown>();
  topics: string[] = [];
  rewatches = 0;
  /** Counts the frames that changed any value (or dropped a topic). */
  revision = 0;
  private readonly revisions = new Map<string, number>();
  private rewatchPending = false;
  private readonly listeners = new Set<(telemetry: Telemetry) => void>();

  constructor(private readonly request: WatchRequest) {}

  subscribe(listener: (telemetry: Telemetry) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The revision at which a topic's values last changed; 0 before any. */
  revisionOf(topic: string): number {
    return this.revisions.get(topic) ?? 0;
  }

  async watch(topics: string[]): Promise<Envelope<{ topics: string[] }>> {
    this.topics = [...topics];
    for (const topic of [...this.values.keys()])
      if (!topics.includes(topic)) {
        this.values.delete(topic);
        this.revisions.set(topic, ++this.revision);
      }
    const reply = await this.request(this.topics);
    this.rewatchPending = false;
    return reply;
  }

  receive(frame: TelemetryFrame): void {
    if (typeof frame !== 'object' || frame === null) return;
    // One revision for everything this frame changes.
    const revision = this.revision + 1;
    let moved = false;
    const values = frame.values ?? {};
    for (const topic in values) {
      const value = values[topic];
      const copied = copyInto(this.values.get(topic), value);
      if (copied === false) continue;
      // A new topic or length: a copy of its own, so that writing over it later never
      // changes an array the sender still holds.
      if (copied === null) this.values.set(topic, Array.isArray(value) ? value.slice() : value);
      this.revisions.set(topic, revision);
      moved = true;
    }
    let lost = false;
    const changes = frame.changes ?? {};
    for (const topic in changes) {
      const runs = changes[topic];
      const previous = this.values.get(topic);
      if (!Array.isArray(runs) || !Array.isArray(previous) || !runsFit(previous, runs)) lost = true;
      else if (writeRuns(previous, runs)) {
        this.revisions.set(topic, revision);
        moved = true;
      }
    }
    if (moved) this.revision = revision;
    if (lost && !this.rewatchPending) {
      this.rewatchPending = true;
      this.rewatches += 1;
      void this.request(this.topics).then(() => {
        this.rewatchPending = false;
      });
    }
    for (const listener of this.listeners) listener(this);
  }
}
