import { describe, expect, it } from 'vitest';
import { applyOperations } from '@korvel/bridge';
import { fakeModules, fakeSession } from '@korvel/bridge/testing';
import { addNode, addTrack, addScene, isBypassed, isChain, moveNode, nodesOf, paramValue, removeNode, setBypass, setParam, switchScene, type Edit, type Session } from '../../src/lib/session.ts';

const modules = new Map(fakeModules().map((m) => [m.id, m]));
const apply = (s: Session, edit: Edit | null) => applyOperations(s, edit!.operations);
const drive = modules.get('core.gear.honey')!;
const amp = modules.get('core.gear.glasshouse')!;

function twoModules(): Session {
  let s = fakeSession() as Session;
  s = apply(s, addNode(s, 0, drive));
  return apply(s, addNode(s, 0, amp));
}

describe('chain edits', () => {
  it('add modules with fresh ids and keep the chain straight', () => {
    const s = twoModules();
    const rig = s.tracks![0]!.rig!;
    expect(rig.nodes!.map((n) => n.id)).toEqual(['honey-1', 'glasshouse-1']);
    expect(rig.connections).toEqual([
      { from: 'input', to: 'honey-1' },
      { from: 'honey-1', to: 'glasshouse-1' },
      { from: 'glasshouse-1', to: 'output' },
    ]);
    expect(isChain(rig)).toBe(true);
    expect(addNode(s, 0, drive).label).toBe('Add Honey');
  });

  it('move and remove keep the chain straight', () => {
    let s = twoModules();
    s = apply(s, moveNode(s, 0, 1, 0, 'Glasshouse'));
    expect(nodesOf(s.tracks![0]!).map((n) => n.id)).toEqual(['glasshouse-1', 'honey-1']);
    expect(isChain(s.tracks![0]!.rig)).toBe(true);
    s = apply(s, removeNode(s, 0, 0, 'Glasshouse'));
    expect(s.tracks![0]!.rig!.connections).toEqual([{ from: 'input', to: 'honey-1' }, { from: 'honey-1', to: 'output' }]);
    expect(moveNode(s, 0, 0, 0, 'x')).toBeNull();
  });

  it('tell a routed rig from a chain', () => {
    expect(isChain({ nodes: [{ id: 'a', module: 'm' }], connections: [{ from: 'input', to: 'output' }] })).toBe(false);
  });
});

describe('parameters, bypass and scenes', () => {
  it('read the default until a value is set', () => {
    let s = twoModules();
    const track = () => s.tracks![0]!;
    expect(paramValue(track(), nodesOf(track())[0]!, drive.params[0]!)).toBe(5.5);
    s = apply(s, setParam(s, 0, 0, 'drive', 7, 'Set Honey Drive'));
    expect(paramValue(track(), nodesOf(track())[0]!, drive.params[0]!)).toBe(7);
  });

  it('make the objects that are missing on the way', () => {
    let s = twoModules();
    delete s.tracks![0]!.rig!.nodes![0]!.params;
    const edit = setParam(s, 0, 0, 'drive', 3, 'x');
    expect(edit.operations).toEqual([
      { op: 'set', path: '/tracks/0/rig/nodes/0/params', value: {} },
      { op: 'set', path: '/tracks/0/rig/nodes/0/params/drive', value: 3 },
    ]);
    s = apply(s, edit);
    expect(s.tracks![0]!.rig!.nodes![0]!.params).toEqual({ drive: 3 });
  });

  it('a new scene holds the sound as it is, and edits go into the active scene', () => {
    let s = twoModules();
    s = apply(s, setParam(s, 0, 0, 'drive', 2, 'x'));
    s = apply(s, addScene(s, 0, modules));
    s = apply(s, addScene(s, 0, modules));
    expect(s.tracks![0]!.scene).toBe(1);
    expect(s.tracks![0]!.rig!.scenes![1]!.params!['honey-1']!.drive).toBe(2);
    s = apply(s, setParam(s, 0, 0, 'drive', 9, 'x'));
    s = apply(s, setBypass(s, 0, 1, true, 'Glasshouse'));
    const track = () => s.tracks![0]!;
    expect(paramValue(track(), nodesOf(track())[0]!, drive.params[0]!)).toBe(9);
    expect(isBypassed(track(), nodesOf(track())[1]!)).toBe(true);
    s = apply(s, switchScene(0, 0));
    expect(paramValue(track(), nodesOf(track())[0]!, drive.params[0]!)).toBe(2);
    expect(isBypassed(track(), nodesOf(track())[1]!)).toBe(false);
    expect(nodesOf(track())[0]!.params!.drive).toBe(2);
  });
});

describe('tracks', () => {
  it('get a fresh id and a straight wire', () => {
    let s = fakeSession() as Session;
    s = apply(s, addTrack(s));
    expect(s.tracks!.map((t) => t.id)).toEqual(['track-1', 'track-2']);
    expect(s.tracks![1]!.rig).toEqual({ nodes: [], connections: [{ from: 'input', to: 'output' }] });
    expect(addTrack(s).label).toBe('Add track');
  });
});
