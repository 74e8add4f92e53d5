// The page's copy of the session document. Patches are applied strictly in revision order;
// one that arrives early waits for those before it, and a gap that cannot close (a patch
// that never came) or an edit that does not fit is mended by taking a fresh snapshot.

import { applyOperations, OperationError } from './operations.ts';
import type { Envelope, History, JsonObject, SessionPatch, SessionState } from './protocol.ts';

export type SnapshotSource = () => Promise<Envelope<SessionState>>;

const emptyHistory: History = { canUndo: false, canRedo: false, undoLabel: '', redoLabel: '' };

export class SessionMirror {
  document: JsonObject = {};
  history: History = emptyHistory;
  /** -1 until the first snapshot: patches are only kept until then. */
  revision = -1;
  snapshots = 0;
  private readonly early = new Map<number, SessionPatch>();
  private snapshotInFlight = false;
  private gapCheck: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<(patch: SessionPatch | null) => void>();

  constructor(private readonly snapshot: SnapshotSource) {}

  /** Called after every change, with the patch or null for a whole new snapshot. */
  subscribe(listener: (patch: SessionPatch | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  reset(state: SessionState): void {
    if (state.revision < this.revision) return;
    this.document = state.document;
    this.history = state.history;
    this.revision = state.revision;
    this.notify(null);
    this.drain();
  }

  receive(patch: SessionPatch): void {
    if (typeof patch?.revision !== 'number' || !Array.isArray(patch.operations)) return;
    if (this.revision >= 0 && patch.revision <= this.revision) return;
    this.early.set(patch.revision, patch);
    if (this.revision >= 0) this.drain();
  }

  private drain(): void {
    for (const r of [...this.early.keys()]) if (r <= this.revision) this.early.delete(r);
    let next = this.early.get(this.revision + 1);
    while (next) {
      this.early.delete(next.revision);
      try {
        this.document = applyOperations(this.document, next.operations);
      } catch (error) {
        if (!(error instanceof OperationError)) throw error;
        this.resync();
        return;
      }
      this.history = next.history ?? this.history;
      this.revision = next.revision;
      this.notify(next);
      next = this.early.get(this.revision + 1);
    }
    if (this.early.size > 0) this.checkGapSoon();
  }

  /** A patch that arrived early may only have overtaken its predecessor: look again in a moment. */
  private checkGapSoon(): void {
    if (this.gapCheck) return;
    this.gapCheck = setTimeout(() => {
      this.gapCheck = null;
      if (this.early.size > 0) this.resync();
    }, 0);
  }

  /** Asks for a whole new copy; patches that arrive meanwhile are kept and applied after it. */
  resync(): void {
    if (this.snapshotInFlight) return;
    this.snapshotInFlight = true;
    this.snapshots += 1;
    void this.snapshot().then((reply) => {
      this.snapshotInFlight = false;
      // A snapshot older than the copy (patches kept arriving meanwhile) is of no use.
      if (reply.ok && reply.value.revision >= this.revision) {
        this.revision = -1;
        this.reset(reply.value);
      }
    });
  }

  private notify(patch: SessionPatch | null): void {
    for (const listener of [...this.listeners]) listener(patch);
  }
}
