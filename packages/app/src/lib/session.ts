// Reading the session as the page shows it, and the edits the page makes, each a labelled
// list of operations for one "session.dispatch" commit. A chain is a rig whose
// connections run straight from the input through every node, in node order, to the
// output; the chain edits keep it so.

import { pointerOf, valueAt, type ModuleManifest, type Operation } from '@korvel/bridge';

export interface RigNode {
  id: string;
  module: string;
  params?: Record<string, number>;
  bypass?: boolean;
  assets?: Record<string, string>;
}
export interface Connection {
  from: string;
  to: string;
  fromPort?: number;
  toPort?: number;
}
export interface Scene {
  name?: string;
  params?: Record<string, Record<string, number>>;
  bypass?: Record<string, boolean>;
}
export interface Rig {
  nodes?: RigNode[];
  connections?: Connection[];
  scenes?: Scene[];
}
export interface Track {
  id: string;
  name?: string;
  rig?: Rig;
  scene?: number;
}
export interface Session {
  tracks?: Track[];
  ui?: { presetName?: string; presetPath?: string };
  mappings?: { target?: { type?: string; track?: string; node?: string; param?: string } }[];
  transport?: unknown;
}

export interface Edit {
  label: string;
  operations: Operation[];
}

export const tracksOf = (session: Session): Track[] => (Array.isArray(session.tracks) ? session.tracks : []);
export const nodesOf = (track: Track): RigNode[] => (Array.isArray(track.rig?.nodes) ? track.rig.nodes : []);
export const scenesOf = (track: Track): Scene[] => (Array.isArray(track.rig?.scenes) ? track.rig.scenes : []);

/** The active scene's index, lowered to the last one; null when the rig has none. */
export function activeScene(track: Track): number | null {
  const count = scenesOf(track).length;
  if (count === 0) return null;
  const wanted = Number.isInteger(track.scene) && (track.scene ?? 0) > 0 ? (track.scene as number) : 0;
  return Math.min(wanted, count - 1);
}

export function linearConnections(ids: readonly string[]): Connection[] {
  const chain = ['input', ...ids, 'output'];
  return chain.slice(1).map((to, i) => ({ from: chain[i]!, to }));
}

/** Whether the connections are exactly the straight chain of the nodes (ports 0). */
export function isChain(rig: Rig | undefined): boolean {
  const ids = (rig?.nodes ?? []).map((n) => n.id);
  const want = linearConnections(ids);
  const have = rig?.connections ?? [];
  return (
    have.length === want.length &&
    want.every((c) => have.some((h) => h.from === c.from && h.to === c.to && !h.fromPort && !h.toPort))
  );
}

const trackPath = (t: number, ...rest: (string | number)[]) => pointerOf(['tracks', t, ...rest]);

/** The parameter's value as it plays: the active scene over the node over the default. */
export function paramValue(track: Track, node: RigNode, spec: { id: string; default: number }): number {
  const scene = activeScene(track);
  const fromScene = scene === null ? undefined : scenesOf(track)[scene]?.params?.[node.id]?.[spec.id];
  if (typeof fromScene === 'number') return fromScene;
  const own = node.params?.[spec.id];
  return typeof own === 'number' ? own : spec.default;
}

export function isBypassed(track: Track, node: RigNode): boolean {
  const scene = activeScene(track);
  const fromScene = scene === null ? undefined : scenesOf(track)[scene]?.bypass?.[node.id];
  return typeof fromScene === 'boolean' ? fromScene : node.bypass === true;
}

/** A fresh node id from the module's last name part: "overdrive-1", "overdrive-2", ... */
export function freshNodeId(track: Track, moduleId: string): string {
  const stem = (moduleId.split('.').pop() ?? 'node').replace(/[^a-zA-Z0-9-]/g, '-') || 'node';
  const taken = new Set(nodesOf(track).map((n) => n.id));
  let k = 1;
  while (taken.has(`${stem}-${k}`)) ++k;
  return `${stem}-${k}`;
}

export function addNode(session: Session, t: number, manifest: ModuleManifest): Edit {
  const track = tracksOf(session)[t]!;
  const id = freshNodeId(track, manifest.id);
  const ids = [...nodesOf(track).map((n) => n.id), id];
  const node: RigNode = { id, module: manifest.id, params: {}, bypass: false };
  return {
    label: `Add ${manifest.name}`,
    operations: [
      { op: 'insert', path: trackPath(t, 'rig', 'nodes', '-'), value: node },
      { op: 'set', path: trackPath(t, 'rig', 'connections'), value: linearConnections(ids) },
    ],
  };
}

/** Drops the node and whatever scenes say about it. */
export function removeNode(session: Session, t: number, n: number, name: string): Edit {
  const track = tracksOf(session)[t]!;
  const nodes = nodesOf(track);
  const id = nodes[n]!.id;
  const operations: Operation[] = [
    { op: 'remove', path: trackPath(t, 'rig', 'nodes', n) },
    { op: 'set', path: trackPath(t, 'rig', 'connections'), value: linearConnections(nodes.filter((_, i) => i !== n).map((x) => x.id)) },
  ];
  scenesOf(track).forEach((scene, s) => {
    if (scene.params?.[id] !== undefined) operations.push({ op: 'remove', path: trackPath(t, 'rig', 'scenes', s, 'params', id) });
    if (scene.bypass?.[id] !== undefined) operations.push({ op: 'remove', path: trackPath(t, 'rig', 'scenes', s, 'bypass', id) });
  });
  return { label: `Remove ${name}`, operations };
}

export function moveNode(session: Session, t: number, from: number, to: number, name: string): Edit | null {
  const nodes = nodesOf(tracksOf(session)[t]!);
  if (from === to || from < 0 || to < 0 || from >= nodes.length || to >= nodes.length) return null;
  const ids = nodes.map((n) => n.id);
  const [moved] = ids.splice(from, 1);
  ids.splice(to, 0, moved!);
  return {
    label: `Move ${name}`,
    operations: [
      { op: 'move', from: trackPath(t, 'rig', 'nodes', from), path: trackPath(t, 'rig', 'nodes', to) },
      { op: 'set', path: trackPath(t, 'rig', 'connections'), value: linearConnections(ids) },
    ],
  };
}

/** Sets `value` at the path of tokens, first making the objects on the way that are missing. */
export function setDeep(session: Session, tokens: (string | number)[], value: unknown): Operation[] {
  const operations: Operation[] = [];
  for (let depth = 1; depth < tokens.length; ++depth) {
    const path = pointerOf(tokens.slice(0, depth));
    if (valueAt(session, path) === undefined) operations.push({ op: 'set', path, value: {} });
  }
  operations.push({ op: 'set', path: pointerOf(tokens), value });
  return operations;
}

/** Where a parameter edit goes: into the active scene when it holds that value, else the node. */
export function setParam(session: Session, t: number, n: number, paramId: string, value: number, label: string): Edit {
  const track = tracksOf(session)[t]!;
  const node = nodesOf(track)[n]!;
  const scene = activeScene(track);
  const inScene = scene !== null && typeof scenesOf(track)[scene]?.params?.[node.id]?.[paramId] === 'number';
  const tokens = inScene
    ? ['tracks', t, 'rig', 'scenes', scene, 'params', node.id, paramId]
    : ['tracks', t, 'rig', 'nodes', n, 'params', paramId];
  return { label, operations: setDeep(session, tokens, value) };
}

export function setBypass(session: Session, t: number, n: number, bypass: boolean, name: string): Edit {
  const track = tracksOf(session)[t]!;
  const node = nodesOf(track)[n]!;
  const scene = activeScene(track);
  const inScene = scene !== null && typeof scenesOf(track)[scene]?.bypass?.[node.id] === 'boolean';
  const tokens = inScene ? ['tracks', t, 'rig', 'scenes', scene, 'bypass', node.id] : ['tracks', t, 'rig', 'nodes', n, 'bypass'];
  return { label: `${bypass ? 'Bypass' : 'Enable'} ${name}`, operations: setDeep(session, tokens, bypass) };
}

export function setAsset(session: Session, t: number, n: number, slot: string, path: string, name: string): Edit {
  return { label: `Load ${name}`, operations: setDeep(session, ['tracks', t, 'rig', 'nodes', n, 'assets', slot], path) };
}

/** A new scene holding every value as it plays now, so switching back restores this sound. */
export function addScene(session: Session, t: number, manifests: Map<string, ModuleManifest>): Edit {
  const track = tracksOf(session)[t]!;
  const scenes = scenesOf(track);
  const scene: Scene = { name: `Scene ${scenes.length + 1}`, params: {}, bypass: {} };
  for (const node of nodesOf(track)) {
    const values: Record<string, number> = {};
    for (const spec of manifests.get(node.module)?.params ?? []) values[spec.id] = paramValue(track, node, spec);
    scene.params![node.id] = values;
    scene.bypass![node.id] = isBypassed(track, node);
  }
  const operations: Operation[] = [];
  if (!Array.isArray(track.rig?.scenes)) operations.push({ op: 'set', path: trackPath(t, 'rig', 'scenes'), value: [] });
  operations.push({ op: 'insert', path: trackPath(t, 'rig', 'scenes', '-'), value: scene });
  operations.push({ op: 'set', path: trackPath(t, 'scene'), value: scenes.length });
  return { label: 'Add scene', operations };
}

export function renameScene(t: number, s: number, name: string): Edit {
  return { label: 'Rename scene', operations: [{ op: 'set', path: trackPath(t, 'rig', 'scenes', s, 'name'), value: name }] };
}

export function switchScene(t: number, s: number): Edit {
  return { label: 'Switch scene', operations: [{ op: 'set', path: trackPath(t, 'scene'), value: s }] };
}

export function isMapped(session: Session, track: string, node: string, param: string): boolean {
  return (session.mappings ?? []).some(
    (m) => m?.target?.type === 'param' && m.target.track === track && m.target.node === node && m.target.param === param,
  );
}

/** "Add track": a new track at the end on the first input, its rig a straight wire. */
export function addTrack(session: Session): Edit {
  const tracks = tracksOf(session);
  const taken = new Set(tracks.map((t) => t.id));
  let k = tracks.length + 1;
  while (taken.has(`track-${k}`)) ++k;
  const track = {
    id: `track-${k}`,
    name: `Track ${k}`,
    input: { channels: [0] },
    rig: { nodes: [], connections: linearConnections([]) },
    gain: 0,
    pan: 0,
    mute: false,
    solo: false,
  };
  return { label: 'Add track', operations: [{ op: 'insert', path: '/tracks/-', value: track }] };
}
