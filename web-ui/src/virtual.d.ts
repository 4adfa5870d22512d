declare module 'virtual:software-modules' {
  const tables: Array<{ id: string; title: string; packages: Array<{ name: string; license: string }> }>;
  export default tables;
}
