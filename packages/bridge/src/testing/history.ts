// A small document with undo and redo for the fake engine: every edit records its
// inverse, a gesture folds its edits into one step, and every change counts a revision.

import { applyOperation, pointerOf, pointerTokens, valueAt } from '../operations.ts';
import type { History, JsonObject, Operation, SessionPatch } from '../protocol.ts';

interface Step {
  label: string;
  operations: Operation[];
  inverse: Operation[];
}

/** The edit that undoes `operation` on `before`. */
export function inverseOf(before: unknown, operation: Operation): Operation {
  const path = operation.path;
  switch (operation.op) {
    case 'set': {
      const previous = valueAt(before, path);
      return previous === undefined ? { op: 'remove', path } : { op: 'set', path, value: previous };
    }
    case 'insert':
      return { op: 'remove', path: landedPath(before, path) };
    case 'remove':
      return { op: 'insert', path, value: valueAt(before, path) };
    case 'move': {
      const afterRemove = applyOperation(before, { op: 'remove', path: operation.from ?? '' });
      return { op: 'move', from: landedPath(afterRemove, path), path: operation.from ?? '' };
    }
  }
}

/** An array insert at "-" lands at the end: name that index. */
function landedPath(before: unknown, path: string): string {
  const tokens = pointerTokens(path);
  if (tokens[tokens.length - 1] !== '-') return path;
  const parent = valueAt(before, pointerOf(tokens.slice(0, -1)));
  return pointerOf([...tokens.slice(0, -1), Array.isArray(parent) ? parent.length : 0]);
}

export class FakeDocument {
  revision = 0;
  private undoSteps: Step[] = [];
  private redoSteps: Step[] = [];
  private gesture: Step | null = null;

  constructor(
    public root: JsonObject,
    private readonly notify: (patch: SessionPatch) => void,
    private readonly keptOutOfUndo: (path: string) => boolean = (path) => path.startsWith('/ui') || /^\/tracks\/\d+\/scene$/.test(path),
  ) {}

  history(): History {
    return {
      canUndo: this.undoSteps.length > 0,
      canRedo: this.redoSteps.length > 0,
      undoLabel: this.undoSteps.at(-1)?.label ?? '',
      redoLabel: this.redoSteps.at(-1)?.label ?? '',
    };
  }

  /** Applies all or nothing; the refusal text on failure. */
  commit(label: string, operations: Operation[]): string | null {
    let doc: unknown = this.root;
    const inverse: Operation[] = [];
    const recorded: Operation[] = [];
    try {
      for (const operation of operations) {
        const undo = inverseOf(doc, operation);
        doc = applyOperation(doc, operation);
        if (!this.keptOutOfUndo(operation.path)) {
          recorded.push(operation);
          inverse.push(undo);
        }
      }
    } catch (error) {
      return (error as Error).message;
    }
    this.root = doc as JsonObject;
    if (recorded.length > 0) {
      this.redoSteps = [];
      if (this.gesture) {
        this.gesture.operations.push(...recorded);
        this.gesture.inverse.push(...inverse);
      } else {
        this.undoSteps.push({ label, operations: recorded, inverse });
      }
    }
    this.changed('commit', label, operations);
    return null;
  }

  undo(): string | null {
    this.endGesture();
    const step = this.undoSteps.pop();
    if (!step) return 'nothing to undo';
    const applied = [...step.inverse].reverse();
    this.root = applied.reduce<JsonObject>((doc, op) => applyOperation(doc, op), this.root);
    this.redoSteps.push(step);
    this.changed('undo', step.label, applied);
    return null;
  }

  redo(): string | null {
    this.endGesture();
    const step = this.redoSteps.pop();
    if (!step) return 'nothing to redo';
    this.root = step.operations.reduce<JsonObject>((doc, op) => applyOperation(doc, op), this.root);
    this.undoSteps.push(step);
    this.changed('redo', step.label, step.operations);
    return null;
  }

  beginGesture(label: string): void {
    this.endGesture();
    this.gesture = { label, operations: [], inverse: [] };
  }

  endGesture(): void {
    const step = this.gesture;
    this.gesture = null;
    if (!step || step.operations.length === 0) return;
    this.undoSteps.push(step);
    this.changed('commit', step.label, []);
  }

  cancelGesture(): void {
    const step = this.gesture;
    this.gesture = null;
    if (!step || step.operations.length === 0) return;
    const applied = [...step.inverse].reverse();
    this.root = applied.reduce<JsonObject>((doc, op) => applyOperation(doc, op), this.root);
    this.changed('commit', step.label, applied);
  }

  load(root: JsonObject): void {
    this.root = root;
    this.undoSteps = [];
    this.redoSteps = [];
    this.gesture = null;
    this.changed('load', 'Load', [{ op: 'set', path: '', value: root }]);
  }

  private changed(source: SessionPatch['source'], label: string, operations: Operation[]): void {
    this.revision += 1;
    this.notify({ revision: this.revision, source, label, operations, history: this.history() });
  }
}
