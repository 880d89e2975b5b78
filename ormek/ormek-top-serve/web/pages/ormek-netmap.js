// The 3D network map: mountNetMap(host) draws the answering node's peers
// (GET /v1/network/topology) as points on a sphere, joined where they are connected,
// with three.js from this same server. Returns {refresh, dispose}.
import * as THREE from './three/three.module.min.js';

function peersOf(topology) {
  const d = topology?.data ?? topology ?? {};
  const nodes = Array.isArray(d.nodes) ? d.nodes : Array.isArray(d.peers) ? d.peers : [];
  const links = Array.isArray(d.edges) ? d.edges : Array.isArray(d.links) ? d.links : [];
  const ids = nodes.map((n, i) => String(n?.id ?? n?.peer_id ?? n?.name ?? i));
  const index = new Map(ids.map((id, i) => [id, i]));
  const pairs = [];
  for (const l of links) {
    const a = index.get(String(l?.from ?? l?.source ?? l?.a));
    const b = index.get(String(l?.to ?? l?.target ?? l?.b));
    if (a !== undefined && b !== undefined && a !== b) pairs.push([a, b]);
  }
  return { count: ids.length, pairs };
}

// Points spread evenly over a sphere (the golden-angle spiral).
function spherePoints(n, radius) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const y = n === 1 ? 0 : 1 - (2 * i) / (n - 1);
    const r = Math.sqrt(1 - y * y);
    const t = i * Math.PI * (3 - Math.sqrt(5));
    out.push(new THREE.Vector3(Math.cos(t) * r * radius, y * radius, Math.sin(t) * r * radius));
  }
  return out;
}

export function mountNetMap(host) {
  const width = () => host.clientWidth || 480;
  const height = () => host.clientHeight || 320;
  const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
  renderer.setSize(width(), height());
  host.replaceChildren(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(50, width() / height(), 0.1, 100);
  camera.position.set(0, 0, 6);
  const group = new THREE.Group();
  scene.add(group);

  let frame = 0;
  const spin = () => {
    group.rotation.y += 0.003;
    renderer.render(scene, camera);
    frame = requestAnimationFrame(spin);
  };

  async function refresh() {
    const r = await fetch('/v1/network/topology', { cache: 'no-store' });
    const { count, pairs } = peersOf(await r.json());
    group.clear();
    const points = spherePoints(Math.max(count, 1), 2);
    const dot = new THREE.SphereGeometry(0.06, 12, 12);
    points.forEach((p, i) => {
      const m = new THREE.Mesh(dot, new THREE.MeshBasicMaterial({ color: i === 0 ? 0x3fb950 : 0x58a6ff }));
      m.position.copy(p);
      group.add(m);
    });
    if (pairs.length) {
      const geo = new THREE.BufferGeometry().setFromPoints(pairs.flatMap(([a, b]) => [points[a], points[b]]));
      group.add(new THREE.LineSegments(geo, new THREE.LineBasicMaterial({ color: 0x30363d })));
    }
    return count;
  }

  spin();
  return {
    refresh,
    dispose() {
      cancelAnimationFrame(frame);
      renderer.dispose();
      host.replaceChildren();
    },
  };
}
