import { describe, expect, it } from 'vitest';
import { SessionMirror, type Envelope, type History, type Operation, type SessionPatch, type SessionState } from '../src/index.ts';
import { FakeEngine, settle } from '../src/testing/index.ts';

const history: History = { canUndo: true, canRedo: false, undoLabel: 'Edit', redoLabel: '' };

function patch(revision: number, operations: Operation[]): SessionPatch {
  return { revision, source: 'commit', label: 'Edit', operations, history };
}

function mirrorOver(snapshots: SessionState[]) {
  const taken: number[] = [];
  const mirror = new SessionMirror(async (): Promise<Envelope<SessionState>> => {
    const state = snapshots.shift();
    taken.push(state?.revision ?? -1);
    return state ? { ok: true, value: state } : { ok: false, error: 'none' };
  });
  return { mirror, taken };
}

const start = (): SessionState => ({ revision: 4, document: { list: [10, 20, 30], name: 'a' }, history });

describe('the session mirror', () => {
  it('applies set, insert, remove and move in revision order', () => {
    const { mirror } = mirrorOver([]);
    mirror.reset(start());
    mirror.receive(patch(5, [{ op: 'set', path: '/name', value: 'b' }]));
    mirror.receive(patch(6, [{ op: 'insert', path: '/list/1', value: 15 }]));
    mirror.receive(patch(7, [{ op: 'remove', path: '/list/3' }]));
    mirror.receive(patch(8, [{ op: 'move', from: '/list/0', path: '/list/-' }]));
    expect(mirror.document).toEqual({ list: [15, 20, 10], name: 'b' });
    expect(mirror.revision).toBe(8);
    expect(mirror.history.undoLabel).toBe('Edit');
  });

  it('holds an early patch until the one before it arrives', async () => {
    const { mirror, taken } = mirrorOver([]);
    mirror.reset(start());
    mirror.receive(patch(6, [{ op: 'set', path: '/list/0', value: 2 }]));
    mirror.receive(patch(5, [{ op: 'set', path: '/list/0', value: 1 }]));
    expect(mirror.document.list).toEqual([2, 20, 30]);
    await settle();
    expect(taken).toEqual([]);
  });

  it('ignores patches the snapshot already holds and keeps those before the first snapshot', () => {
    const { mirror } = mirrorOver([]);
    mirror.receive(patch(5, [{ op: 'set', path: '/name', value: 'b' }]));
    mirror.receive(patch(4, [{ op: 'set', path: '/name', value: 'old' }]));
    mirror.reset(start());
    expect(mirror.document.name).toBe('b');
    expect(mirror.revision).toBe(5);
  });

  it('takes a new snapshot on a gap and then applies what came after it', async () => {
    const { mirror, taken } = mirrorOver([{ revision: 6, document: { list: [1], name: 'snap' }, history }]);
    mirror.reset(start());
    mirror.receive(patch(7, [{ op: 'insert', path: '/list/-', value: 2 }]));
    await settle();
    expect(taken).toEqual([6]);
    mirror.receive(patch(8, [{ op: 'insert', path: '/list/-', value: 3 }]));
    await settle();
    expect(mirror.document).toEqual({ list: [1, 2, 3], name: 'snap' });
    expect(mirror.revision).toBe(8);
    expect(mirror.snapshots).toBe(1);
  });

  it('takes a new snapshot when an edit does not fit the copy', async () => {
    const { mirror, taken } = mirrorOver([{ revision: 5, document: { list: [] }, history }]);
    mirror.reset(start());
    mirror.receive(patch(5, [{ op: 'remove', path: '/missing' }]));
    await settle();
    expect(taken).toEqual([5]);
    expect(mirror.document).toEqual({ list: [] });
  });

  it('follows a fake engine through commits, undo and a load', async () => {
    const engine = new FakeEngine();
    engine.connected = true;
    const mirror = new SessionMirror(async () => ({ ok: true, value: engine.sessionState() as unknown as SessionState }));
    engine.deliver = (m) => mirror.receive((m as { payload: SessionPatch }).payload);
    mirror.reset(engine.sessionState() as unknown as SessionState);
    engine.handle('session.dispatch', { kind: 'commit', label: 'Add Honey', operations: [{ op: 'insert', path: '/tracks/0/rig/nodes/-', value: { id: 'a', module: 'core.gear.honey' } }] });
    engine.handle('session.dispatch', { kind: 'undo' });
    engine.handle('session.dispatch', { kind: 'redo' });
    expect(mirror.document).toEqual(engine.document.root);
    expect(mirror.history).toEqual({ canUndo: true, canRedo: false, undoLabel: 'Add Honey', redoLabel: '' });
    engine.document.load({ version: 1, tracks: [] });
    await settle();
    expect(mirror.document).toEqual({ version: 1, tracks: [] });
  });
});
