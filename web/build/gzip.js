// Writes a .gz beside every compressible file under assets/, so that the
// panel can answer clients that accept gzip without compressing per request.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const COMPRESSIBLE = /\.(js|mjs|css|svg|json|html|txt)$/
const MIN_BYTES = 1024

export function gzipAssets() {
  let outDir
  return {
    name: 'velmora-gzip-assets',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      const dir = join(outDir, 'assets')
      for (const name of readdirSync(dir)) {
        const file = join(dir, name)
        if (!COMPRESSIBLE.test(name) || statSync(file).size < MIN_BYTES) continue
        writeFileSync(`${file}.gz`, gzipSync(readFileSync(file), { level: constants.Z_BEST_COMPRESSION }))
      }
    },
  }
}
