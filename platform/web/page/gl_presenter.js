// The page's WebGL presenter (bundled ahead of page.js): the screen as a texture, an integer
// enlargement with nearest texels, then the smooth step to the canvas, letterboxed.
'use strict';

// A WebGL presenter on `target` (a canvas or an OffscreenCanvas). Self-contained: a worker
// runs the same function from its source text.
function makeGlPresenter(target) {
  const gl = target.getContext('webgl', { alpha: false, antialias: false, depth: false, stencil: false,
                                         premultipliedAlpha: false, preserveDrawingBuffer: false });
  if (!gl) return null;
  const vs = 'attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }';
  // The source is sampled as a texture `factor` times its size whose texels repeat source
  // pixels; texel centres at +0.5, edges clamped, weights in 256ths.
  const fs = `precision highp float;
    uniform sampler2D source;
    uniform sampler2D palette;
    uniform bool indexed;
    uniform vec2 sourceSize;
    uniform vec4 rect;      // x, y from the top left, width, height, in device pixels
    uniform float factor;
    uniform float canvasHeight;
    vec3 texel(vec2 t) {
      vec2 s = floor(t / factor);
      vec4 c = texture2D(source, (s + 0.5) / sourceSize);
      if (indexed) return texture2D(palette, vec2((floor(c.r * 255.0 + 0.5) + 0.5) / 256.0, 0.5)).rgb;
      return c.bgr;
    }
    void main() {
      vec2 i = vec2(gl_FragCoord.x, canvasHeight - gl_FragCoord.y) - rect.xy - 0.5;
      vec2 texels = sourceSize * factor;
      vec2 t = (i + 0.5) * texels / rect.zw - 0.5;
      vec2 first = floor(t);
      vec2 w = floor((t - first) * 256.0 + 0.5) / 256.0;
      vec2 a = clamp(first, vec2(0.0), texels - 1.0);
      vec2 b = clamp(first + 1.0, vec2(0.0), texels - 1.0);
      vec3 top = mix(texel(vec2(a.x, a.y)), texel(vec2(b.x, a.y)), w.x);
      vec3 bottom = mix(texel(vec2(a.x, b.y)), texel(vec2(b.x, b.y)), w.x);
      gl_FragColor = vec4(mix(top, bottom, w.y), 1.0);
    }`;
  function shader(type, text) {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    return gl.getShaderParameter(s, gl.COMPILE_STATUS) ? s : null;
  }
  const v = shader(gl.VERTEX_SHADER, vs), f = shader(gl.FRAGMENT_SHADER, fs);
  if (!v || !f) return null;
  const program = gl.createProgram();
  gl.attachShader(program, v);
  gl.attachShader(program, f);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
  gl.useProgram(program);
  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const p = gl.getAttribLocation(program, 'p');
  gl.enableVertexAttribArray(p);
  gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0);
  function texture(unit) {
    const t = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }
  const sourceTexture = texture(0), paletteTexture = texture(1);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const u = (name) => gl.getUniformLocation(program, name);
  const uSourceSize = u('sourceSize'), uRect = u('rect'), uFactor = u('factor'), uCanvas = u('canvasHeight');
  const uIndexed = u('indexed');
  gl.uniform1i(u('source'), 0);
  gl.uniform1i(u('palette'), 1);
  let shape = '';
  return function (screen, w, h, x, y, width, height, factor) {
    const format = screen.indices ? gl.LUMINANCE : gl.RGBA;
    const data = screen.indices || screen.pixels;
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, sourceTexture);
    const now = [w, h, format].join();
    if (now !== shape) {
      gl.texImage2D(gl.TEXTURE_2D, 0, format, w, h, 0, format, gl.UNSIGNED_BYTE, data);
      shape = now;
    } else {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, format, gl.UNSIGNED_BYTE, data);
    }
    if (screen.palette) {
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, paletteTexture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 256, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, screen.palette);
    }
    gl.viewport(0, 0, target.width, target.height);
    gl.disable(gl.SCISSOR_TEST);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(x, target.height - y - height, width, height);
    gl.uniform1i(uIndexed, screen.indices ? 1 : 0);
    gl.uniform2f(uSourceSize, w, h);
    gl.uniform4f(uRect, x, y, width, height);
    gl.uniform1f(uFactor, factor);
    gl.uniform1f(uCanvas, target.height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  };
}
