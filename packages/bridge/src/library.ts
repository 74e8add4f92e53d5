// The library's shapes beyond whole presets: module presets, exported files and bundles,
// content packs and the content feed.

export interface ModulePreset {
  format?: number;
  name: string;
  module: string;
  moduleVersion: number;
  params: Record<string, number | boolean>;
  assets: Record<string, string>;
  description: string;
}

export interface ModulePresetEntry {
  path: string;
  source: 'user' | 'pack' | 'factory';
  modified: number;
  preset: ModulePreset;
}

export interface ExportedFile {
  name: string;
  data: string;
  size: number;
  file: string;
}

export interface ExportedBundle extends ExportedFile {
  assets: string[];
  left: { path: string; why: string }[];
}

export interface ImportedBundle {
  path: string;
  name: string;
  assets: string[];
  notes: string[];
}

export interface PackEntry {
  id: string;
  name: string;
  version: string;
  author: string;
  license: string;
  description: string;
  native: boolean;
  modules: string[];
  problems: string[];
}

export interface PackList {
  packs: PackEntry[];
  problems: string[];
}

export interface FeedItem {
  id: string;
  kind: 'preset' | 'pack';
  name: string;
  version: string;
  author: string;
  license: string;
  description: string;
  category: string;
  genres: string[];
  tags: string[];
  modules: string[];
  size: number;
  sha256: string;
  url: string;
  installed: string | null;
  update: boolean;
}

export interface FeedState {
  url: string;
  fetchedAt: number | null;
  error: string | null;
  feed: { name: string; description: string; updated: string; items: FeedItem[]; problems: string[] } | null;
}

export interface FeedInstalled {
  id: string;
  kind: string;
  version: string;
  path: string;
  modules: string[];
}
