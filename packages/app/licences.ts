// Writes third-party-licences.txt beside the page: the name, version, licence and licence
// text of every npm package whose code ended up in the built page.

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';
import type { Plugin } from 'vite';

function packageRoot(file: string): string | null {
  const marker = `${sep}node_modules${sep}`;
  const at = file.lastIndexOf(marker);
  if (at < 0) return null;
  const rest = file.slice(at + marker.length).split(sep);
  const depth = rest[0]?.startsWith('@') ? 2 : 1;
  return file.slice(0, at + marker.length) + rest.slice(0, depth).join(sep);
}

function licenceText(root: string): string {
  const name = readdirSync(root).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  return name ? readFileSync(join(root, name), 'utf8').trim() : '';
}

export function licences(): Plugin {
  return {
    name: 'korvel-licences',
    apply: 'build',
    generateBundle(_options, bundle) {
      const roots = new Set<string>();
      for (const output of Object.values(bundle))
        if (output.type === 'chunk')
          for (const id of output.moduleIds) {
            const root = packageRoot(id.replace(/\?.*$/, ''));
            if (root && existsSync(join(root, 'package.json'))) roots.add(root);
          }
      const entries = [...roots]
        .map((root) => {
          const info = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as { name?: string; version?: string; license?: string };
          return { name: info.name ?? dirname(root), version: info.version ?? '', license: info.license ?? 'see its text', text: licenceText(root) };
        })
        .sort((a, b) => a.name.localeCompare(b.name));
      const source = [
        'Korvel: licences of the packages the page is built with',
        '',
        ...entries.map((e) => `${'='.repeat(72)}\n${e.name} ${e.version} (${e.license})\n\n${e.text || '(no licence text is shipped with this package)'}\n`),
      ].join('\n');
      this.emitFile({ type: 'asset', fileName: 'third-party-licences.txt', source });
    },
  };
}
